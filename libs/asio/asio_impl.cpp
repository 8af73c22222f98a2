// The one translation unit that holds the compiled bodies of Asio, Asio's TLS
// layer and Beast; every other unit includes their headers only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
