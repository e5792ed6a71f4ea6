// The headers that every request handler includes, on their own: they must not pull in a
// decoder library (protocol buffers, pugixml, msgpuck), whose headers only the decoders compile.
#include "modules/context/context.hpp"
#include "router/line/line.hpp"
#include "router/routes/routes.hpp"

#if defined(GOOGLE_PROTOBUF_VERSION) || defined(HEADER_PUGIXML_HPP) || defined(MSGPUCK_H_INCLUDED)
#error "a request handler's headers include a decoder library's header"
#endif
