// Watches a folder as a program watching the copier's output would: every
// file that appears under a visible name (not starting with '.') is opened
// at once and read whole.  It notes each file that appeared by being
// created or written under that name rather than renamed into it, and each
// file whose bytes did not match what its PAM header says.  Beside it,
// awaitFolderChange waits for what another program brings about in a few
// folders.
#pragma once

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


class FolderWatcher {
public:
    // The folder must exist.
    explicit FolderWatcher(const std::string& folder) : folder_(folder)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
        thread_ = std::thread([this] { run(); });
    }
    ~FolderWatcher() { stop(); }

    bool watching() const { return fd_ >= 0; }

    // Stops after reading every event so far; the faults seen, one a line.
    std::vector<std::string> stop()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            if (fd_ >= 0)
                close(fd_);
        }
        std::lock_guard<std::mutex> lock(m_);
        return faults_;
    }
    // Waits until n files appeared; false only when they do not within
    // minutes (a guard against a hang, not a time the test counts on).
    bool waitForFiles(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::minutes(5), [&] { return appeared_.size() >= n; });
    }
    // The visible names that appeared, in order.
    std::vector<std::string> appeared()
    {
        std::lock_guard<std::mutex> lock(m_);
        return appeared_;
    }

private:
    void run()
    {
        if (fd_ < 0)
            return;
        bool last = false;
        while (!last) {
            last = stop_;
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, last ? 0 : 5);
            alignas(inotify_event) char buffer[8192];
            ssize_t n;
            while ((n = read(fd_, buffer, sizeof buffer)) > 0)
                for (char* at = buffer; at < buffer + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    at += sizeof(inotify_event) + e->len;
                    if (e->len && e->name[0] != '.')
                        seen(e->name, e->mask);
                }
        }
    }

    void seen(const std::string& name, std::uint32_t mask)
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!(mask & IN_MOVED_TO)) {
            faults_.push_back(name + " was written under its own name");
            return;
        }
        appeared_.push_back(name);
        cv_.notify_all();
        std::ifstream f(folder_ + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pam") != 0)
            return;
        int width = 0, height = 0, depth = 0;
        std::size_t end = bytes.find("ENDHDR\n");
        if (end == std::string::npos ||
            std::sscanf(bytes.c_str(), "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d", &width, &height, &depth) != 3 ||
            bytes.size() != end + 7 + std::size_t(width) * std::size_t(height) * std::size_t(depth))
            faults_.push_back(name + " was read with " + std::to_string(bytes.size()) +
                              " bytes, not what its header says");
    }

    std::string folder_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> faults_;
    std::vector<std::string> appeared_;
};

// Waits until done() holds, looking again each time a file in one of the
// folders is made, written or renamed into it (another program's socket,
// log or capture file); false only when the guard, a bound against a hang,
// passes first.  The folders must exist.
template <class Done>
bool awaitFolderChange(const std::vector<std::string>& folders, Done done,
                       std::chrono::steady_clock::time_point guard)
{
    // Watched before the first look, so no change between a look and the
    // wait is missed.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const std::string& folder : folders)
        if (fd >= 0)
            inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    bool held;
    for (;;) {
        if ((held = done()))
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            held = done();
            break;
        }
        if (fd < 0) {
            poll(nullptr, 0, 100); // no inotify: look again now and then
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        alignas(inotify_event) char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    if (fd >= 0)
        close(fd);
    return held;
}
