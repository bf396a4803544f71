// Lets the MCP conformance CLI run on Node 20. Its bundle imports `globSync`
// from "fs", which Node 22 added (the CLI uses it only for its tier report);
// the hooks hand that bundle an "fs" that also has `globSync`, from the
// `glob` package. Load with `node --import <this file> ...`.
import { register } from 'node:module';

register('./hooks.mjs', import.meta.url);
