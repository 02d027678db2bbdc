#include <cstdio>

int main() {
    std::puts("Usage: tollbeck-batch [--help] BATCH_FOLDER COMMAND [ARGS...]");
    return 0;
}
