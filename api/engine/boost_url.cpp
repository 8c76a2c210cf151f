// The compiled sources of Boost.URL, built into this library once.
#include <boost/url/src.hpp>
