// MuPDF diagnostics: every warning and error MuPDF emits is kept off the standard streams and
// collected in a buffer, one per thread, which the code working on a PDF drains when it is done.
#pragma once

#include <string>
#include <vector>

struct fz_context;

namespace tollbeck {

// This thread's MuPDF context, created on first use with the message callbacks installed.
// Owned by the thread; never free it.
fz_context* pdf_context();

// The cleaned, distinct messages gathered on this thread since the last drain; empties the buffer.
std::vector<std::string> drain_pdf_messages();

// Drains, and phrases each message as a defect text: "PDF structure: {message}".
std::vector<std::string> describe_pdf_defects();

// Appends one raw line to this thread's buffer, as MuPDF's callbacks do.
void push_pdf_message(const std::string& line);

}  // namespace tollbeck
