#include "core/db/batch_db.h"

#include <utility>

namespace tollbeck {

BatchDB::BatchDB(std::filesystem::path db_path) : db_path_(std::move(db_path)), db_(db_path_) {}

BatchDB::BatchDB(std::filesystem::path db_path, Database::InMemoryCopy copy)
    : db_path_(std::move(db_path)), db_(db_path_, copy) {}

}  // namespace tollbeck
