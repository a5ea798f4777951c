// Reading the first byte of a file, which is as far as the library needs to look.

#include "platform/files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::detail {

std::string whyUnreadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    const int error = errno;
    ::close(fd);
    if (n < 0) return std::strerror(error);
    if (n == 0) return "the file is empty";
    return {};
}

}  // namespace velmora::detail
