/*
 * Builds the inspection report for one image file. It sniffs the container from the leading bytes,
 * then probes, fully decodes and, for JPEG and TIFF only, reads informational entries and tags. It
 * stops at the first failure with only the library name and the reason set. Details are filled
 * only when every step succeeds, so PNG and GIF get format, mode and size alone.
 */
#include "core/imaging/details.h"

#include "core/file_kind.h"
#include "core/imaging/container.h"
#include "core/imaging/jpeg.h"
#include "core/imaging/probe.h"
#include "core/imaging/tiff.h"

namespace tollbeck {
namespace {

const char* library_of(ImageContainer container) {
    switch (container) {
        case ImageContainer::Jpeg:
            return "libjpeg";
        case ImageContainer::Tiff:
            return "libtiff";
        case ImageContainer::Png:
            return "libpng";
        case ImageContainer::Gif:
            return "giflib";
    }
    // Reached only for a value outside the four enumerators; TIFF is the same default
    // container_by_suffix gives.
    return "libtiff";
}

const char* format_of(ImageContainer container) {
    switch (container) {
        case ImageContainer::Jpeg:
            return "JPEG";
        case ImageContainer::Tiff:
            return "TIFF";
        case ImageContainer::Png:
            return "PNG";
        case ImageContainer::Gif:
            return "GIF";
    }
    return "TIFF";
}

// Which library a file would have gone to, had its leading bytes said.
ImageContainer container_by_suffix(const std::filesystem::path& path) {
    // Any kind other than FileKind::Jpeg, a PNG name included, counts as TIFF here.
    return file_kind_by_name(path) == FileKind::Jpeg ? ImageContainer::Jpeg : ImageContainer::Tiff;
}

}  // namespace

ImageInspection inspect_image(const std::filesystem::path& path) {
    ImageInspection inspection;
    std::string sniff_error;
    const std::optional<ImageContainer> sniffed = image_readers::sniff_container(path, sniff_error);
    // value_or computes the suffix guess even when sniffing succeeded, but it only decides the
    // library named on failure.
    const ImageContainer container = sniffed.value_or(container_by_suffix(path));
    inspection.library = library_of(container);
    if (!sniffed) {
        inspection.error = sniff_error;
        return inspection;
    }

    ImageProbe probe = probe_image(path);
    if (!probe.info) {
        inspection.error = probe.error;
        return inspection;
    }
    if (const DecodeOutcome decoded = decode_image(path); !decoded.ok) {
        inspection.error = decoded.error;
        return inspection;
    }

    ImageDetails details;
    details.format = format_of(container);
    details.mode = probe.info->mode;
    details.width = probe.info->width;
    details.height = probe.info->height;
    // A failure here returns with details empty even though every pixel decoded.
    if (container == ImageContainer::Jpeg &&
        !image_readers::read_jpeg_info(path, details.info, inspection.error)) {
        return inspection;
    }
    if (container == ImageContainer::Tiff &&
        !image_readers::read_tiff_details(path, details.info, details.tiff_tags,
                                          inspection.error)) {
        return inspection;
    }
    inspection.details = std::move(details);
    return inspection;
}

}  // namespace tollbeck
