#include "core/media/prescreener.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/ascii.h"
#include "core/constants.h"
#include "core/imaging/image.h"
#include "core/imaging/probe.h"
#include "core/media/exiftool_util.h"
#include "core/media/file_probe.h"
#include "core/pdf/pdfa_claim.h"
#include "core/pdf/probe.h"
#include "core/pdf/util.h"

namespace tollbeck {
namespace {

constexpr double BYTES_PER_MB = 1048576.0;

// Lossless codecs an archival TIFF may use; a missing tag 259 is not among them.
constexpr std::array<std::uint16_t, 5> ADMITTED_COMPRESSIONS{1, 5, 8, 32946, 32773};

bool mode_is_clean(FileKind kind, std::string_view mode) {
    if (kind == FileKind::Jpeg) return mode == "RGB";
    return mode == "1" || mode == "L" || mode == "RGB";
}

// Why a JPEG of this layout is refused. A JPEG cannot be re-saved without a new lossy
// compression, so only an RGB JPEG is an archival master.
std::string jpeg_mode_refusal(std::string_view mode) {
    if (mode == "CMYK") {
        return "CMYK JPEGs are not accepted: ink values have no single conversion to RGB";
    }
    return "JPEGs in " + mode_description(mode) + " are not accepted: a JPEG master must be RGB";
}

// At most `count` characters of UTF-8 text, never cutting one in half.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (starts_character && seen++ == count) break;
    }
    return text.substr(0, end);
}

}  // namespace

bool tiff_compression_admitted(std::optional<std::uint16_t> compression) {
    return compression && std::find(ADMITTED_COMPRESSIONS.begin(), ADMITTED_COMPRESSIONS.end(),
                                    *compression) != ADMITTED_COMPRESSIONS.end();
}

bool is_unset_date(std::string_view date) {
    return date.find_first_of("123456789") == std::string_view::npos;
}

namespace {

// The first capture date ExifTool gave, as "YYYY-MM-DD": ExifTool writes dates as
// "YYYY:MM:DD HH:MM:SS". Empty texts, zero, null and dates without a digit other than 0 count as
// no value.
std::optional<std::string> exif_capture_date(const TagMap& tags) {
    if (!tags.is_object()) return std::nullopt;
    for (const auto key : CAPTURE_DATE_TAG_KEYS) {
        const auto it = tags.find(key);
        if (it == tags.end()) continue;
        std::string text;
        if (it->is_string()) {
            text = it->get<std::string>();
        } else if (it->is_number() && *it != 0) {
            text = it->dump();
        } else if (it->is_boolean() && it->get<bool>()) {
            text = "True";
        }
        std::string date = first_characters(text, 10);
        // ExifTool shows a date the camera never set as "0000:00:00 00:00:00"; as a capture date
        // it would win as the document's earliest date.
        if (is_unset_date(date)) continue;
        std::replace(date.begin(), date.end(), ':', '-');
        return date;
    }
    return std::nullopt;
}

// The findings of one screening, filled in step by step.
class Findings {
public:
    ScreenProps props;

    void issue(std::string text) { props.format_issues.push_back(std::move(text)); }
    void repair(std::string code) { props.repair_issues.push_back(std::move(code)); }
    // Keeps the format issues found so far but leaves "Reject" as the only repair code.
    void reject_only() { props.repair_issues.assign(1, std::string(REPAIR_REJECT)); }
    void set_filesystem_date(const std::filesystem::path& path) {
        if (auto date = filesystem_date(path)) {
            props.capture_date = std::move(date);
            props.date_source = "filesystem";
        }
    }
    [[nodiscard]] ScreenResult result(bool accepted) { return {accepted, std::move(props)}; }
    [[nodiscard]] ScreenResult refused() { return result(false); }
};

ScreenResult screen_other(const std::filesystem::path& path) {
    Findings f;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (!ec) f.props.file_size_mb = static_cast<double>(bytes) / BYTES_PER_MB;
    f.set_filesystem_date(path);

    // An image library that can read the file tells what it is even under a foreign suffix. Its
    // header is read first: a picture beyond the megapixel limit is not decoded just to be named.
    const ImageProbe probe = probe_image(path);
    const bool within_limit =
        probe.info && probe.info->width * probe.info->height <= MAX_MEGAPIXELS;
    if (within_limit && decode_image(path).ok) {
        f.props.format = mode_description(probe.info->mode);
        f.props.pixel_width = probe.info->width;
        f.props.pixel_height = probe.info->height;
    } else if (auto guess = guess_file_type(path); guess != UNREADABLE_TYPE) {
        f.props.format = std::move(guess);
    }
    f.issue("Format not supported");
    f.reject_only();
    return f.refused();
}

void append_new(std::vector<std::string>& issues, const std::vector<std::string>& defects) {
    for (const auto& defect : defects) {
        if (std::find(issues.begin(), issues.end(), defect) == issues.end()) {
            issues.push_back(defect);
        }
    }
}

ScreenResult screen_pdf(const std::filesystem::path& path, Findings f) {
    // First pass: the PDF/A claim of the XMP packet.
    const PdfXmp xmp = read_pdf_xmp(path);
    std::vector<std::string> first_defects = describe_pdf_defects();
    bool admitted = false;
    if (xmp.opened) {
        PdfaVerdict verdict = judge_pdfa_claim(xmp.xmp);
        admitted = verdict.admitted;
        f.props.format = std::move(verdict.format);
        for (auto& text : verdict.issues) f.issue(std::move(text));
    } else {
        // What MuPDF said while failing is summed up by the error itself.
        first_defects.clear();
        f.props.format = guess_file_type(path);
        f.issue("PDF error: " + xmp.error);
    }
    if (!admitted) f.repair(std::string(REPAIR_REJECT));

    // Second pass: creation date, page count, every page loaded, the first one rendered.
    const PdfExamination exam = examine_pdf(path);
    const std::vector<std::string> second_defects = describe_pdf_defects();
    f.props.pdf_pages = exam.pages;
    if (!exam.refusal.empty()) {
        f.issue("PDF error: " + exam.refusal);
        admitted = false;
        f.reject_only();
    }
    const std::string date = exam.creation_date.value_or("");
    if (date.size() >= 10 && date.compare(0, 2, "D:") == 0 &&
        !is_unset_date(std::string_view(date).substr(2, 8))) {
        f.props.capture_date =
            date.substr(2, 4) + '-' + date.substr(6, 2) + '-' + date.substr(8, 2);
        f.props.date_source = "pdf";
    }
    append_new(f.props.format_issues, first_defects);
    append_new(f.props.format_issues, second_defects);
    if (!f.props.capture_date) f.set_filesystem_date(path);
    // Defects describe the file; they never decide whether it is admitted.
    return f.result(admitted);
}

// The pixel checks of an image within the megapixel limit, the decode last; the capture date is
// left to the caller.
ScreenResult verify_image(const std::filesystem::path& path, FileKind kind, Findings f,
                          const ImageInfo* image);

ScreenResult screen_image(const std::filesystem::path& path, FileKind kind, Findings f,
                          std::optional<ImageInfo> image, const TagReader& read) {
    if (!image) {
        ImageProbe probe = probe_image(path);
        if (!probe.info) {
            f.issue("Cannot open image: " + probe.error);
            f.props.format = guess_file_type(path);
            f.reject_only();
            return f.refused();
        }
        image = std::move(probe.info);
    }
    const bool tiff = kind == FileKind::Tiff;
    const std::string label = tiff_compression_label(image->compression);
    f.props.format = mode_description(image->mode) + (tiff ? " " + label : "");

    if (!mode_is_clean(kind, image->mode)) {
        const bool flattenable =
            image->mode == "RGBA" || image->mode == "LA" || image->mode == "I;16";
        f.repair(tiff && flattenable ? std::string(REPAIR_FLATTEN) : ascii_lower(image->mode));
    }

    f.props.pixel_width = image->width;
    f.props.pixel_height = image->height;
    const std::int64_t pixels = image->width * image->height;
    if (pixels > MAX_MEGAPIXELS) {
        f.issue(fmt::format("Exceeds 108 MP: {:.1f} MP ({}\u00D7{})",
                            static_cast<double>(pixels) / 1'000'000.0, image->width,
                            image->height));
        f.reject_only();
        return f.refused();
    }

    // The tags are asked for after the decode: when they come from an ExifTool run over the
    // whole folder that is still going, the decode does not wait for it.
    ScreenResult result = verify_image(path, kind, std::move(f), &*image);
    if (auto date = exif_capture_date(read(path))) {
        result.props.capture_date = std::move(date);
        result.props.date_source = "exif";
    } else if (auto file_date = filesystem_date(path)) {
        result.props.capture_date = std::move(file_date);
        result.props.date_source = "filesystem";
    }
    return result;
}

ScreenResult verify_image(const std::filesystem::path& path, FileKind kind, Findings f,
                          const ImageInfo* image) {
    const bool tiff = kind == FileKind::Tiff;
    const std::string label = tiff_compression_label(image->compression);
    if (kind == FileKind::Jpeg && image->mode != "RGB") {
        f.issue(jpeg_mode_refusal(image->mode));
        f.reject_only();
    }
    if (tiff) {
        if (!image->frames) {
            // The chain of image directories is damaged: the file cannot be read through.
            f.issue("Cannot decode image: " + image->frames_error);
            f.props.format = guess_file_type(path);
            f.reject_only();
            return f.refused();
        }
        if (*image->frames > 1) {
            f.reject_only();
            f.issue("Multi-frame TIFF is not accepted");
            return f.refused();
        }
        if (image->mode == "F") {
            f.issue("32-bit float TIFFs are not accepted");
            f.reject_only();
            return f.refused();
        }
        // A layout the repair engine cannot turn into an archival one is refused now, with the
        // reason, rather than promised a repair that would leave it as it was. A PNG or GIF under
        // a TIFF name always converts.
        const bool foreign =
            image->container == ImageContainer::Png || image->container == ImageContainer::Gif;
        if (!foreign && !mode_is_clean(kind, image->mode)) {
            if (auto refusal = archival_refusal(image->mode)) {
                f.issue(std::move(*refusal));
                f.reject_only();
                return f.refused();
            }
        }
        if (!tiff_compression_admitted(image->compression)) {
            f.issue("TIFF compression not accepted: " + label + " \u2014 will be re-saved as LZW");
        }
    }

    // Decoded even when a repair code or a refusal is already found: a repair cannot mend
    // pixels that do not decode, and the delivering staff should learn of the damage too.
    const DecodeOutcome decoded = decode_image(path);
    if (!decoded.ok) {
        f.issue("Cannot decode image: " + decoded.error);
        f.props.format = guess_file_type(path);
        f.reject_only();
        return f.refused();
    }
    return f.result(f.props.repair_issues.empty());
}

}  // namespace

ScreenResult screen_file(const std::filesystem::path& filepath) {
    return screen_file(filepath, [](const std::filesystem::path& path) { return read_tags(path); });
}

ScreenResult screen_file(const std::filesystem::path& filepath, const TagReader& read) {
    const FileKind kind = file_kind_by_name(filepath);
    if (kind == FileKind::Other) return screen_other(filepath);

    Findings f;
    std::optional<ImageInfo> image;
    std::optional<std::uint16_t> compression;
    if (kind == FileKind::Tiff) {
        // Read ahead so that the size rule knows whether the file is stored uncompressed.
        ImageProbe probe = probe_image(filepath);
        if (probe.info) {
            compression = probe.info->compression;
            image = std::move(probe.info);
        }
        if (!tiff_compression_admitted(compression)) {
            f.repair(std::string(REPAIR_UNSUPPORTED_COMPRESSION));
        }
    }

    std::error_code ec;
    const auto bytes = std::filesystem::file_size(filepath, ec);
    if (ec) {
        f.issue("Cannot read file: " + ec.message());
        f.props.format = guess_file_type(filepath);
        f.reject_only();
        return f.refused();
    }
    const double size_mb = static_cast<double>(bytes) / BYTES_PER_MB;
    f.props.file_size_mb = size_mb;
    const double limit = kind == FileKind::Pdf ? MAX_PDF_MB : MAX_FILE_MB;
    if (size_mb > limit) {
        if (kind == FileKind::Tiff && compression.value_or(1) == 1) {
            // May fit once compressed, which the repair engine tries.
            f.repair(std::string(REPAIR_CHECK_MBS));
            f.issue(fmt::format("{:.1f} MB \u2014 exceeds {:.1f} MB limit (uncompressed)", size_mb,
                                limit));
        } else {
            f.issue(fmt::format("File too large: {:.1f} MB (limit {:.1f} MB)", size_mb, limit));
            f.reject_only();
            return f.refused();
        }
    }

    if (kind == FileKind::Pdf) return screen_pdf(filepath, std::move(f));
    return screen_image(filepath, kind, std::move(f), std::move(image), read);
}

}  // namespace tollbeck
