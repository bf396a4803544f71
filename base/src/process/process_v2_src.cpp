// The compiled part of Boost.Process v2, built once here: in 1.81 its
// header-only mode leaves the environment initializer undefined at link time.
#include <boost/process/v2/src.hpp>
