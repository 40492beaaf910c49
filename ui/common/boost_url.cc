// Boost.URL's implementation, compiled once for the user interface (Debian ships it as source).
#include <boost/url/src.hpp>
