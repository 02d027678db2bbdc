/*
 * Guesses a file's type with libmagic and finds the earliest timestamp the file system holds for
 * it, written as a local calendar date. guess_file_type asks a per-thread libmagic cookie for the
 * MIME type and maps common types through a fixed table. For any other type it asks the same
 * cookie for its extension list, and each failure along the way becomes UNREADABLE_TYPE.
 * filesystem_moment reads birth and modification times with statx, and filesystem_date passes its
 * result to local_date.
 */
#include "core/file_probe.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <type_traits>

namespace tollbeck {
namespace {

// Deleter that lets unique_ptr hand the cookie back to libmagic; unique_ptr calls it only for a
// non-null cookie.
struct MagicCloser {
    void operator()(magic_t cookie) const noexcept { magic_close(cookie); }
};
using MagicPtr = std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser>;

// Every query keeps these flags: symbolic links are followed to the file they name, and an error
// is reported as a failed lookup rather than as descriptive text.
constexpr int MAGIC_FLAGS = MAGIC_SYMLINK | MAGIC_ERROR;

// One cookie per thread: libmagic's handles are not shared between threads, and loading the
// database costs far more than a lookup.
magic_t thread_magic() {
    // Built once per thread, on the first call; a cookie whose database fails to load is dropped,
    // so this thread keeps getting null and each guess on it is UNREADABLE_TYPE without the load
    // being tried again.
    thread_local MagicPtr cookie = [] {
        MagicPtr opened{magic_open(MAGIC_FLAGS)};
        if (opened && magic_load(opened.get(), nullptr) != 0) opened.reset();
        return opened;
    }();
    return cookie.get();
}

// One row of the table below: an exact MIME type and the upper-case extension reported for it.
struct MimeExtension {
    std::string_view mime;
    std::string_view extension;
};

// libmagic lists several extensions for many types ("jpeg/jpg/jpe/jfif") and none for some
// (ZIP); the usual extension of the common types is fixed here.
constexpr std::array<MimeExtension, 44> USUAL_EXTENSIONS{{
    {"application/gzip", "GZ"},
    {"application/json", "JSON"},
    {"application/msword", "DOC"},
    {"application/pdf", "PDF"},
    {"application/postscript", "PS"},
    {"application/rtf", "RTF"},
    {"application/vnd.ms-excel", "XLS"},
    {"application/vnd.ms-powerpoint", "PPT"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ODS"},
    {"application/vnd.oasis.opendocument.text", "ODT"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "PPTX"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "XLSX"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "DOCX"},
    {"application/x-7z-compressed", "7Z"},
    {"application/x-bzip2", "BZ2"},
    {"application/x-rar", "RAR"},
    {"application/x-tar", "TAR"},
    {"application/x-xz", "XZ"},
    {"application/xml", "XML"},
    {"application/zip", "ZIP"},
    {"audio/mpeg", "MP3"},
    {"audio/x-wav", "WAV"},
    {"image/bmp", "BMP"},
    {"image/gif", "GIF"},
    {"image/heic", "HEIC"},
    {"image/jp2", "JP2"},
    {"image/jpeg", "JPG"},
    {"image/png", "PNG"},
    {"image/svg+xml", "SVG"},
    {"image/tiff", "TIFF"},
    {"image/vnd.adobe.photoshop", "PSD"},
    {"image/webp", "WEBP"},
    {"image/x-ms-bmp", "BMP"},
    {"text/csv", "CSV"},
    {"text/html", "HTML"},
    {"text/plain", "TXT"},
    {"text/rtf", "RTF"},
    {"text/xml", "XML"},
    {"video/mp4", "MP4"},
    {"video/mpeg", "MPG"},
    {"video/quicktime", "MOV"},
    {"video/webm", "WEBM"},
    {"video/x-matroska", "MKV"},
    {"video/x-msvideo", "AVI"},
}};

// ASCII upper-casing through unsigned char, so bytes above 127 reach toupper as valid values.
std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

// The flags are set again on every call because one cookie serves both the MIME and the extension
// queries; the answer lives in libmagic's buffer, so it is copied before the next query reuses
// that buffer.
std::optional<std::string> query(magic_t cookie, int flags, const std::filesystem::path& path) {
    if (magic_setflags(cookie, MAGIC_FLAGS | flags) != 0) return std::nullopt;
    const char* answer = magic_file(cookie, path.c_str());
    if (answer == nullptr) return std::nullopt;
    return std::string(answer);
}

}  // namespace

std::string guess_file_type(const std::filesystem::path& path) {
    const magic_t cookie = thread_magic();
    if (cookie == nullptr) return std::string(UNREADABLE_TYPE);
    const auto mime = query(cookie, MAGIC_MIME_TYPE, path);
    if (!mime) return std::string(UNREADABLE_TYPE);
    // Linear scan with exact comparison: a MIME string spelt in any other way falls through to
    // libmagic's own extension list.
    for (const auto& entry : USUAL_EXTENSIONS) {
        if (entry.mime == *mime) return std::string(entry.extension);
    }
    // Any other type: the first extension libmagic lists, "???" meaning it knows none.
    const auto extensions = query(cookie, MAGIC_EXTENSION, path);
    if (!extensions) return std::string(UNREADABLE_TYPE);
    // libmagic joins extensions with slashes and only the first counts: an answer "x/y" gives "X";
    // with no slash, find returns npos and substr keeps the whole answer.
    const std::string_view first = std::string_view(*extensions).substr(0, extensions->find('/'));
    if (first.empty() || first == "???") return std::string(UNREADABLE_TYPE);
    return upper(first);
}

std::optional<timespec> filesystem_moment(const std::filesystem::path& path) {
    // AT_STATX_SYNC_AS_STAT keeps stat's behaviour; the mask asks for birth and modification
    // times, but the kernel may leave birth out.
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &info) !=
        0) {
        return std::nullopt;
    }
    const auto as_timespec = [](const statx_timestamp& t) {
        timespec ts{};
        ts.tv_sec = static_cast<std::time_t>(t.tv_sec);
        ts.tv_nsec = static_cast<long>(t.tv_nsec);
        return ts;
    };
    const timespec modified = as_timespec(info.stx_mtime);
    // statx sets STATX_BTIME in stx_mask only when the file system supplied a birth time; without
    // it the modification time stands alone.
    if ((info.stx_mask & STATX_BTIME) == 0) return modified;
    const timespec born = as_timespec(info.stx_btime);
    // Seconds are compared first, then nanoseconds; on equal moments the modification time is
    // returned. Example: born at 100 s and modified at 90 s gives 90 s.
    const bool born_first = born.tv_sec < modified.tv_sec ||
                            (born.tv_sec == modified.tv_sec && born.tv_nsec < modified.tv_nsec);
    return born_first ? born : modified;
}

std::optional<std::string> filesystem_date(const std::filesystem::path& path) {
    const std::optional<timespec> moment = filesystem_moment(path);
    if (!moment) return std::nullopt;
    return local_date(*moment);
}

std::optional<std::string> local_date(const timespec& moment) {
    const std::time_t seconds = moment.tv_sec;
    std::tm local{};
    // A null result from localtime_r, for a time it cannot convert, gives an empty result; the
    // date follows the process's time zone.
    if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; snprintf cuts an oversized
    // year at the 32 bytes rather than overflowing.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return std::string(text);
}

}  // namespace tollbeck
