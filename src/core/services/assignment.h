// Metadata assignment: the operator gives selected files of one folder a place, a document type
// or both, as the pages of one new document or as one new document each. The files are renamed
// to canonical names carrying the new document index, so that the folder rescan that follows
// rebuilds the same documents from the names on disk.
//
// Runs on the background worker. Refusals are logged and answered with false; database and
// file-system failures while the documents are written are logged as one error line and also
// answered with false (what was written before the failure stays). A rename never replaces an
// existing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollbeck {

class ProgressMeter;

class Session;
class ValidationService;

// The place of a file's current document: (place id, place item text). Both empty when the
// file has no document or the document no place; the text is empty when the place row is gone.
using PlaceInfo = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;

class AssignmentService {
public:
    AssignmentService(Session& session, ValidationService& validation)
        : session_(session), validation_(validation) {}

    // `media_ids`: the selected files, all of one folder; the first one's folder receives every
    // new document. An empty `place_id` or `doc_type_code` keeps each file's current value.
    // `is_multi_page`: true makes the files the pages of one document (ascending media id order),
    // false one single-page document per file. Returns true on success.
    bool assign_media_to_doc(const std::vector<std::int64_t>& media_ids,
                             std::optional<std::int64_t> place_id,
                             std::optional<std::string> doc_type_code, bool is_multi_page);

    // The ids among `media_ids` whose row exists and whose file is a PDF, in the given order.
    [[nodiscard]] std::vector<std::int64_t> pdf_media_ids(
        const std::vector<std::int64_t>& media_ids) const;

    // The type code of the file's current document; empty when there is none.
    [[nodiscard]] std::optional<std::string> current_doc_type(std::int64_t media_id) const;
    [[nodiscard]] PlaceInfo current_place_info(std::int64_t media_id) const;

private:
    // Per-file mode: one single-page document for each file, indices consumed by skipped files.
    void assign_one_document_per_file(std::vector<std::int64_t> ids, std::int64_t item_set_id,
                                      const std::string& folder_id, std::int64_t doc_index,
                                      const std::optional<std::int64_t>& given_place,
                                      const std::string& given_item,
                                      const std::optional<std::string>& given_type,
                                      ProgressMeter& progress);
    // Renames one file to the canonical name of its new page and records the name; a failed
    // rename is logged and leaves the row's name as it was.
    void rename_media(std::int64_t media_id, std::int64_t place_id, std::string_view place_slug,
                      std::int64_t doc_index, std::int64_t page_num, std::string_view doc_type);
    // Records a rename (paths relative to the batch folder) in the batch's rename journal.
    void journal_rename(const std::filesystem::path& from, const std::filesystem::path& to);

    Session& session_;
    ValidationService& validation_;
    // The files of the current assignment whose rename failed or was refused.
    std::vector<std::string> failed_renames_;
};

}  // namespace tollbeck
