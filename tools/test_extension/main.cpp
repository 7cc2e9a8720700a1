/*
 * Hands the command line to Run and exits with its status.
 */
#include "tools/test_extension/test_extension.h"

int main(int argc, char** argv) { return vondle::testext::Run(argc, argv); }
