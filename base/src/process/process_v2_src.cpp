// The compiled part of Boost.Process v2, built once here: in 1.81 its
// header-only mode leaves the environment initializer undefined at link time.
// Its launcher calls asio::detail::throw_error without including it, which
// only Asio's header-only mode brings in on the way.
#include <boost/asio/detail/throw_error.hpp>
#include <boost/process/v2/src.hpp>
