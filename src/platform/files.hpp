#pragma once
// Files as the library reads them.

#include <string>

namespace velmora::detail {

// Why the file at `path` cannot be read, for people: the system's reason, or that it is
// empty. Empty when its first byte can be read.
std::string whyUnreadable(const std::string& path);

}  // namespace velmora::detail
