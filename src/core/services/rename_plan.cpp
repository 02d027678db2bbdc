#include "core/services/rename_plan.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/services/session.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

// For the tests that stop a program between two renames of its plans, deterministically:
// TOLLBECK_TEST_SIGNAL_AFTER_RENAMES="N:SIG" raises signal SIG once the program has made and
// journalled N renames (N = 0: right after its first plan is written); "N!:SIG" raises it right
// after the Nth rename, before its journal record.
int renames_made_by_this_program = 0;

void signal_for_tests(bool before_record) {
    static const char* const setting = std::getenv("TOLLBECK_TEST_SIGNAL_AFTER_RENAMES");
    if (setting == nullptr) return;
    const std::string text(setting);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return;
    if ((text[colon - 1] == '!') != before_record) return;
    if (std::atoi(text.substr(0, colon).c_str()) != renames_made_by_this_program) return;
    ::raise(std::atoi(text.substr(colon + 1).c_str()));
}

bool journal(const Session& session, const std::string& from, const std::string& to,
             std::string_view operation, const std::string& sha256, std::string_view indent) {
    const std::string failure =
        append_rename_record(session.catalog_path(), from, to, operation, sha256);
    if (failure.empty()) return true;
    session.count_write_failure();
    session.log(fmt::format("{}renames.csv write failed: {}", indent, failure), "warning");
    return false;
}

}  // namespace

std::string journal_path(std::string_view key) {
    std::string path(key);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void run_rename_plan(Session& session, std::vector<RenameStep>& steps, std::string_view operation,
                     std::string_view indent) {
    if (steps.empty()) return;
    std::vector<RenameRecord> plan;
    const std::string planned_at = local_timestamp_text();
    plan.reserve(steps.size());
    for (const RenameStep& step : steps) {
        plan.push_back({planned_at, journal_path(step.from_key), journal_path(step.to_key),
                        std::string(operation), step.sha256});
    }
    write_rename_plan(session.catalog_path(), plan);
    if (renames_made_by_this_program == 0) signal_for_tests(false);

    bool journalled = true;
    std::vector<RenameStep*> pending;
    for (RenameStep& step : steps) pending.push_back(&step);
    // A step waits while its target is taken by a file that a pending step will move away; once
    // a round makes no rename, the rest are tried once more and fail on their taken names.
    for (bool progress = true; !pending.empty();) {
        const bool last_round = !progress;
        progress = false;
        std::vector<RenameStep*> waiting;
        for (RenameStep* step : pending) {
            std::error_code exists_error;
            const bool freed_later =
                !last_round && fs::exists(fs::symlink_status(step->to, exists_error)) &&
                std::any_of(pending.begin(), pending.end(),
                            [step](const RenameStep* other) { return other->from == step->to; });
            if (freed_later) {
                waiting.push_back(step);
                continue;
            }
            step->error = rename_no_replace(step->from, step->to);
            if (step->error) {
                session.count_write_failure();
                session.log(fmt::format("{}Rename failed: {}", indent,
                                        rename_error_text(step->error, step->from, step->to)),
                            "error");
                continue;
            }
            step->done = true;
            progress = true;
            ++renames_made_by_this_program;
            signal_for_tests(true);
            // A folder has no cached screening; its files' rows are rebuilt by the scan.
            if (!step->folder) session.db()->update_file_cache_path(step->from_key, step->to_key);
            session.log(fmt::format("{}{}{} -> {}", indent, step->folder ? "Renamed " : "",
                                    step->from.filename().string(), step->to.filename().string()),
                        "info");
            journalled = journal(session, journal_path(step->from_key), journal_path(step->to_key),
                                 operation, step->sha256, indent) &&
                         journalled;
            signal_for_tests(false);
        }
        pending = std::move(waiting);
    }
    // A rename whose record could not be written (a full disk) is journalled by the scan that
    // finishes the plan; until then the plan is its only record.
    if (!journalled) {
        session.log(fmt::format("{}The plan stays in catalog/{} until every rename of it is "
                                "journalled.",
                                indent, RENAME_PLAN_NAME),
                    "warning");
        return;
    }
    remove_rename_plan(session.catalog_path());
}

void finish_unfinished_rename_plan(Session& session) {
    const std::vector<RenameRecord> plan = read_rename_plan(session.catalog_path());
    if (plan.empty()) {
        remove_rename_plan(session.catalog_path());
        return;
    }
    session.log(fmt::format("Finishing the {} planned rename(s) of an interrupted scan \u2026",
                            plan.size()),
                "warning");
    const std::vector<RenameRecord> journalled = read_rename_journal(session.catalog_path());
    const auto was_journalled = [&journalled](const RenameRecord& step) {
        return std::any_of(journalled.rbegin(), journalled.rend(), [&step](const RenameRecord& r) {
            return r.old_path == step.old_path && r.new_path == step.new_path;
        });
    };
    std::vector<RenameStep> steps;
    for (const RenameRecord& record : plan) {
        const std::optional<fs::path> from = path_inside(session.batch_path(), record.old_path);
        const std::optional<fs::path> to = path_inside(session.batch_path(), record.new_path);
        if (!from || !to) {
            session.log(fmt::format("  Planned rename {} -> {} leads outside the batch folder "
                                    "\u2014 left undone.",
                                    record.old_path, record.new_path),
                        "error");
            continue;
        }
        std::error_code error;
        const bool old_there = fs::exists(fs::symlink_status(*from, error));
        const bool new_there = fs::exists(fs::symlink_status(*to, error));
        if (!old_there && new_there) {
            // Made before the interruption; only its journal record may be missing.
            if (!was_journalled(record)) {
                journal(session, record.old_path, record.new_path, record.operation, record.sha256,
                        "  ");
            }
            continue;
        }
        if (!old_there) {
            session.log(fmt::format("  Planned rename {} -> {}: the file is under neither name "
                                    "\u2014 left undone.",
                                    record.old_path, record.new_path),
                        "warning");
            continue;
        }
        RenameStep step{.from = *from,
                        .to = *to,
                        .from_key = fs::path(record.old_path).make_preferred().string(),
                        .to_key = fs::path(record.new_path).make_preferred().string(),
                        .sha256 = record.sha256,
                        .folder = fs::path(record.old_path).parent_path() == "media"};
        steps.push_back(std::move(step));
    }
    // Writes a plan of what is left, and removes it once all is made and journalled.
    if (!steps.empty()) {
        run_rename_plan(session, steps, plan.front().operation, "  ");
    } else {
        remove_rename_plan(session.catalog_path());
    }
}

}  // namespace tollbeck
