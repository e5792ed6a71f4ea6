# Asio and Beast compiled once into a small static library, so that every translation unit that
# includes them only sees declarations.
add_library(boost_net STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_net.cpp)
target_compile_definitions(boost_net PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                            BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(boost_net PUBLIC Boost::headers Threads::Threads)

# Asio's TLS streams, compiled once, for the targets that speak https.
add_library(boost_net_ssl STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_net_ssl.cpp)
target_link_libraries(boost_net_ssl PUBLIC boost_net OpenSSL::SSL OpenSSL::Crypto)
