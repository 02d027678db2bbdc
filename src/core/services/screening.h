// The screening service: the batch's file cache in front of the screening rules, so a re-scan
// screens again only the files whose size or modification time changed. A hit is
// indistinguishable from a fresh screening. Runs on the background worker only.
#pragma once

#include <filesystem>

#include "core/models.h"

namespace tollbeck {

class Session;

class ScreeningService {
public:
    explicit ScreeningService(Session& session) : session_(session) {}

    // `filepath` is an absolute path inside the batch folder.
    ScreenResult screen(const std::filesystem::path& filepath);

private:
    Session& session_;
};

}  // namespace tollbeck
