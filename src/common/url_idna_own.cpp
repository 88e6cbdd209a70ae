#include "common/idna.h"

namespace velloran {

// The system's IdnToAscii is another algorithm than the URL Standard's.
bool url_idna_to_ascii(std::string_view domain, std::string& out) { return idna_to_ascii(domain, out); }

}  // namespace velloran
