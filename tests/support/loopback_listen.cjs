// Preloaded (`node --require`) into the MCP servers the tests start over
// HTTP: a server that listens on a port without naming a host would listen
// on every interface; this makes it listen on the loopback address only.
'use strict';
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const port = args[0];
  if (typeof port === 'number' || (typeof port === 'string' && /^\d+$/.test(port))) {
    if (args.length === 1 || typeof args[1] === 'function') args.splice(1, 0, '127.0.0.1');
  } else if (port && typeof port === 'object' && port.path === undefined &&
             port.host === undefined) {
    args[0] = Object.assign({}, port, {host: '127.0.0.1'});
  }
  return listen.apply(this, args);
};
