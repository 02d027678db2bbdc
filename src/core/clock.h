// Local wall-clock texts in the forms the batch files use.
#pragma once

#include <string>

namespace tollbeck {

std::string local_date_text();         // YYYY-MM-DD
std::string local_timestamp_text();    // YYYY-MM-DDTHH:MM:SS, no time zone
std::string local_time_of_day_text();  // HH:MM:SS

}  // namespace tollbeck
