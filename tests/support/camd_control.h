// The camera daemon's control socket, as tests reach it: one command per connection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

namespace dk::test {

// Sends `line` to the daemon's control socket at `socketPath`; the first line of its answer
// ("ok", "error ...", a status), or "" when the daemon cannot be reached.
inline std::string camdCommand(const std::string& socketPath, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            std::array<char, 256> chunk{};
            ssize_t n = 0;
            while ((n = ::read(fd, chunk.data(), chunk.size())) > 0)
                answer.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find('\n'));
}

}  // namespace dk::test
