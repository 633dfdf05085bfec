// Asio's own implementation, compiled once for the whole program (BOOST_ASIO_SEPARATE_COMPILATION
// is defined for every file of the project).
#include <boost/asio/impl/src.hpp>
