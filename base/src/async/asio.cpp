// Asio's compiled part. The build defines BOOST_ASIO_SEPARATE_COMPILATION
// everywhere, so the files that include Asio declare its non-template
// functions (schedulers, sockets, timers, error categories) and this file is
// the one that defines them.
#include <boost/asio/impl/src.hpp>
