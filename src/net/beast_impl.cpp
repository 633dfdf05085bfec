// Beast's and Asio SSL's own implementation, compiled once for the whole program
// (BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION are defined for every file
// of the project).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
