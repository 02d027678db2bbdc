/*
 * Each constructor stores the path, then opens db_ on it; declaring db_path_ before db_ makes that
 * order hold.
 */
#include "core/db/batch_db.h"

#include <utility>

namespace tollbeck {

BatchDB::BatchDB(std::filesystem::path db_path, DbLocking locking)
    : db_path_(std::move(db_path)), db_(db_path_, locking) {}

BatchDB::BatchDB(std::filesystem::path db_path, Database::InMemoryCopy copy)
    : db_path_(std::move(db_path)), db_(db_path_, copy) {}

}  // namespace tollbeck
