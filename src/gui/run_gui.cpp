// The window program: nothing but the start-up routine.
#include "gui/app.h"

int main(int argc, char** argv) { return tollbeck::gui::main(argc, argv); }
