// $NOTIFY_SOCKET: the host tells a service manager that it is ready, reloading,
// ready again and stopping, as the unit's Type=notify expects.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>

#include "program/unique_fd.h"
#include "support/httpd_process.h"

namespace host_test {
namespace {

// A manager's end: a datagram socket bound to a path, or to an abstract name
// when the name starts with "@".
class notify_socket {
  public:
    explicit notify_socket(const std::string& name) : name_(name) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name[0] == '@' ? 0 : 1))) == 0;
        timeval bound{std::chrono::seconds(wait_bound).count(), 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    bool bound() const { return bound_; }
    // The next datagram; empty when none came within the bound.
    std::string receive() {
        char message[512];
        ssize_t length = ::recv(socket_.get(), message, sizeof message, 0);
        return length > 0 ? std::string(message, static_cast<std::size_t>(length)) : "";
    }

  private:
    std::string name_;
    vexu::program::unique_fd socket_;
    bool bound_ = false;
};

TEST(ServiceNotify, ReadyReloadingAndStoppingReachTheManager) {
    temp_dir drive;
    drive.write("vexu.ini", "[demo]\nserver=127.0.0.1, 9\n");
    const std::string names[] = {drive.file("notify"),
                                 "@vexu-notify-test-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        notify_socket manager(name);
        ASSERT_TRUE(manager.bound());
        background_process host({httpd_path(), "--module", real_module_path(), "--listen",
                                 "127.0.0.1:0", "--drive-c", drive.path(), "--access-log", "off"},
                                {"NOTIFY_SOCKET=" + name});
        auto listening = host.out().next_line();
        ASSERT_TRUE(listening && listening->rfind("listening on ", 0) == 0);
        EXPECT_EQ(manager.receive(), "READY=1");

        host.signal(SIGHUP);
        EXPECT_EQ(manager.receive().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
        EXPECT_EQ(manager.receive(), "READY=1");

        host.signal(SIGTERM);
        EXPECT_EQ(manager.receive(), "STOPPING=1");
        EXPECT_EQ(host.wait_exit(), 0) << host.err().all_after_close();
    }
}

}  // namespace
}  // namespace host_test
