#include "core/media/exiftool_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "core/fs_util.h"

extern char** environ;

namespace tollbeck {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* EXIFTOOL_PROGRAM = "exiftool";
// Without a process descriptor the end of a child is noticed by polling at this interval.
constexpr std::chrono::milliseconds REAP_POLL_INTERVAL{10};

// A started child in its own process group. Unless it has been reaped, the destructor kills the
// whole group (ExifTool and anything it started) and reaps the child, so no early return leaves
// a process behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    enum class State { Running, Ended, Lost };
    // Reaps the child if it has ended; its wait status is then in `status`.
    State try_reap(int& status) {
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == 0 || (result < 0 && errno == EINTR)) return State::Running;
        // ECHILD: someone else reaped it; the pid is no longer ours to signal.
        pid_ = -1;
        return result > 0 ? State::Ended : State::Lost;
    }

private:
    pid_t pid_;
};

enum class Output { Capture, Discard };

struct Finished {
    int wait_status = 0;
    std::string output;
};

// Whether the file system of `file` has less room left than a copy of the file needs.
bool lacks_room_for(const std::filesystem::path& file) {
    struct statvfs fs {};
    struct stat st {};
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (::statvfs(folder.c_str(), &fs) != 0 || ::stat(file.c_str(), &st) != 0) return false;
    const auto free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return free_bytes < static_cast<unsigned long long>(st.st_size) + 65536;
}

// The program file of `name` found on PATH, as execvp would find it; empty when there is none.
// Looked up before the fork, so that the child calls nothing that may allocate.
std::string find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Starts ExifTool with the standard streams on the null device, except standard output when
// `stdout_fd` is given. Every other descriptor is closed in the child, so that it never holds
// the batch database or a file that is about to be renamed. The child is in its own process
// group, so that a time-out kills everything it started, and is killed when the thread that
// started it ends: with its caller killed, it must not go on rewriting a file that nobody will
// record.
std::optional<Child> spawn_exiftool(const std::vector<std::string>& args, int stdout_fd) {
    const std::string program = find_on_path(EXIFTOOL_PROGRAM);
    if (program.empty()) return std::nullopt;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // The child of a threaded program: async-signal-safe calls only, up to exec.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        const int null_in = ::open("/dev/null", O_RDONLY);
        const int null_out = ::open("/dev/null", O_WRONLY);
        if (null_in < 0 || null_out < 0 || ::dup2(null_in, STDIN_FILENO) < 0 ||
            ::dup2(stdout_fd >= 0 ? stdout_fd : null_out, STDOUT_FILENO) < 0 ||
            ::dup2(null_out, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        // The signal mask and SIGPIPE's disposition are inherited through exec; give the child
        // the defaults.
        sigset_t signals;
        sigemptyset(&signals);
        ::sigprocmask(SIG_SETMASK, &signals, nullptr);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    // Also set here, so that a kill of the group never finds the child still in ours.
    ::setpgid(pid, pid);
    return std::optional<Child>(std::in_place, pid);
}

enum class ReadState { Pending, Eof, Failed };

// Reads whatever the non-blocking pipe holds now.
ReadState read_available(int fd, std::string& out) {
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            out.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return ReadState::Eof;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReadState::Pending;
        } else if (errno != EINTR) {
            return ReadState::Failed;
        }
    }
}

// A descriptor that becomes readable when the child ends, or -1 on kernels without one (the end
// is then polled for). Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage.
int open_process_descriptor(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int poll_milliseconds(Clock::duration remaining, bool can_see_exit) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    if (!can_see_exit) wait = std::min(wait, REAP_POLL_INTERVAL);
    return static_cast<int>(wait.count());
}

// Runs ExifTool to its end, reading its standard output meanwhile so that it never stalls on a
// full pipe. Empty when it could not start, ran past the time-out (it is then killed) or its
// output could not be read.
std::optional<Finished> run_exiftool(const std::vector<std::string>& args, Output output,
                                     int timeout_seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    FileDescriptor out_read;
    FileDescriptor out_write;
    if (output == Output::Capture) {
        std::array<int, 2> fds{};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::nullopt;
        out_read = FileDescriptor(fds[0]);
        out_write = FileDescriptor(fds[1]);
        // Only our end: ExifTool's standard output stays an ordinary blocking pipe.
        if (::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
    }
    auto child = spawn_exiftool(args, out_write.get());
    if (!child) return std::nullopt;
    out_write.reset();
    const FileDescriptor exit_fd(open_process_descriptor(child->pid()));

    Finished finished;
    for (;;) {
        if (out_read.is_open()) {
            const auto state = read_available(out_read.get(), finished.output);
            if (state == ReadState::Failed) return std::nullopt;
            if (state == ReadState::Eof) out_read.reset();
        }
        const auto reaped = child->try_reap(finished.wait_status);
        if (reaped == Child::State::Lost) return std::nullopt;
        if (reaped == Child::State::Ended) {
            // Everything the child wrote is in the pipe now; a descendant still holding the
            // pipe open is not waited for.
            if (out_read.is_open() &&
                read_available(out_read.get(), finished.output) == ReadState::Failed) {
                return std::nullopt;
            }
            return finished;
        }
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) return std::nullopt;

        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        if (out_read.is_open()) watched[count++] = {out_read.get(), POLLIN, 0};
        if (exit_fd.is_open()) watched[count++] = {exit_fd.get(), POLLIN, 0};
        if (::poll(watched.data(), count, poll_milliseconds(remaining, exit_fd.is_open())) < 0 &&
            errno != EINTR) {
            return std::nullopt;
        }
    }
}

// ExifTool takes an argument that begins with "-" as an option; "./" keeps it a file name.
std::string path_argument(const std::filesystem::path& filepath) {
    const auto& text = filepath.native();
    return !text.empty() && text.front() == '-' ? "./" + text : text;
}

std::vector<std::string> read_arguments(bool numeric) {
    std::vector<std::string> args = {EXIFTOOL_PROGRAM, "-json"};
    if (numeric) args.emplace_back("-n");
    return args;
}

// ExifTool's JSON: an array with one object per file. Empty output counts as an empty array;
// anything else that is not an array of objects gives nothing.
std::optional<nlohmann::json> parse_tag_objects(const std::string& output) {
    if (output.find_first_not_of(" \t\r\n") == std::string::npos) {
        return nlohmann::json::array();
    }
    auto parsed = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return std::nullopt;  // also covers text that is not JSON
    const bool all_objects =
        std::all_of(parsed.begin(), parsed.end(), [](const auto& e) { return e.is_object(); });
    if (!all_objects) return std::nullopt;
    return parsed;
}

std::optional<nlohmann::json> run_read(std::vector<std::string> args, int timeout) {
    const auto finished = run_exiftool(args, Output::Capture, timeout);
    if (!finished) return std::nullopt;
    // The exit status is not looked at: for a file it could only partly read, ExifTool exits
    // with 1 but still prints the tags it found.
    return parse_tag_objects(finished->output);
}

}  // namespace

TagMap read_tags(const std::filesystem::path& filepath, bool numeric, int timeout) {
    auto args = read_arguments(numeric);
    args.push_back(path_argument(filepath));
    auto objects = run_read(std::move(args), timeout);
    if (!objects || objects->empty()) return TagMap::object();
    return std::move(objects->front());
}

std::map<std::filesystem::path, TagMap> read_tags_many(
    const std::vector<std::filesystem::path>& filepaths, bool numeric, int timeout) {
    std::map<std::filesystem::path, TagMap> tags;
    if (filepaths.empty()) return tags;

    // ExifTool echoes each file argument unchanged as SourceFile.
    std::map<std::string, std::vector<std::filesystem::path>> paths_by_argument;
    auto args = read_arguments(numeric);
    for (const auto& filepath : filepaths) {
        auto argument = path_argument(filepath);
        auto& paths = paths_by_argument[argument];
        if (paths.empty()) args.push_back(std::move(argument));
        paths.push_back(filepath);
    }
    auto objects = run_read(std::move(args), timeout);
    if (!objects) return tags;

    bool unmatched_objects = false;
    for (auto& object : *objects) {
        const auto source = object.find("SourceFile");
        const auto match = source != object.end() && source->is_string()
                               ? paths_by_argument.find(source->get<std::string>())
                               : paths_by_argument.end();
        if (match == paths_by_argument.end()) {
            unmatched_objects = true;
            continue;
        }
        for (const auto& filepath : match->second) tags.try_emplace(filepath, object);
    }
    // A name that is not valid UTF-8 comes back with its bad bytes replaced, so it matches no
    // argument; such files are read one at a time instead.
    if (unmatched_objects) {
        for (const auto& filepath : filepaths) {
            if (tags.contains(filepath)) continue;
            auto single = read_tags(filepath, numeric, timeout);
            if (!single.empty()) tags.emplace(filepath, std::move(single));
        }
    }
    return tags;
}

bool write_orientation(const std::filesystem::path& filepath, int value, int timeout) {
    // "-P" keeps the modification time, which may be the file's capture date.
    const std::vector<std::string> args = {EXIFTOOL_PROGRAM,
                                           "-overwrite_original",
                                           "-P",
                                           "-n",
                                           "-Orientation=" + std::to_string(value),
                                           path_argument(filepath)};
    const auto finished = run_exiftool(args, Output::Discard, timeout);
    return finished && WIFEXITED(finished->wait_status) && WEXITSTATUS(finished->wait_status) == 0;
}

std::string copy_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                          const MetadataRewrite& rewrite, int timeout) {
    // "-all:all" keeps each tag in its own group, so EXIF stays EXIF and a PNG's own text chunks,
    // which a TIFF cannot hold, are skipped. The ICC profile is never part of "all" and is named.
    // IPTC's character set is not part of "all" either: without it ExifTool writes the IPTC text
    // as Latin-1 and loses every other character. The YCbCr tags describe the stored samples of
    // the source, not the RGB or grey samples written.
    std::vector<std::string> args = {EXIFTOOL_PROGRAM,
                                     "-overwrite_original",
                                     "-m",
                                     "-tagsFromFile",
                                     path_argument(from),
                                     "-all:all",
                                     "-icc_profile",
                                     "-IPTC:CodedCharacterSet",
                                     "--ReferenceBlackWhite",
                                     "--YCbCrCoefficients",
                                     "--YCbCrSubSampling",
                                     "--YCbCrPositioning",
                                     "--XMP-tiff:ImageWidth",
                                     "--XMP-tiff:ImageLength",
                                     "--XMP-tiff:BitsPerSample",
                                     "--XMP-tiff:Compression",
                                     "--XMP-tiff:PhotometricInterpretation",
                                     "--XMP-tiff:SamplesPerPixel"};
    if (rewrite.orientation_applied) args.emplace_back("--Orientation");
    if (rewrite.dimensions_swapped) {
        for (const char* tag : {"--XMP-exif:PixelXDimension", "--XMP-exif:PixelYDimension",
                                "--ExifIFD:ExifImageWidth", "--ExifIFD:ExifImageHeight"}) {
            args.emplace_back(tag);
        }
    }
    args.emplace_back(path_argument(to));
    const auto finished = run_exiftool(args, Output::Discard, timeout);
    std::string failure;
    if (!finished) {
        failure = find_on_path(EXIFTOOL_PROGRAM).empty() ? "ExifTool is not on PATH"
                                                         : "ExifTool could not be run";
    } else if (!WIFEXITED(finished->wait_status)) {
        failure = "ExifTool did not finish";
    } else if (const int status = WEXITSTATUS(finished->wait_status); status != 0) {
        failure = "ExifTool exited with status " + std::to_string(status);
    }
    // ExifTool writes a whole copy of the file beside it; without room for it, that is the
    // cause to name.
    if (!failure.empty() && lacks_room_for(to)) return "No space left on device (" + failure + ")";
    return failure;
}

bool is_exiftool_temp_name(const std::filesystem::path& name) {
    return name.filename().string().ends_with("_exiftool_tmp");
}

}  // namespace tollbeck
