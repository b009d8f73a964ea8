/*
 * Passes the arguments on unchanged; polisherMain's 0 or 1 becomes the exit status.
 */
#include "polisher/polisher.h"

int main(int argc, char** argv) { return polisher::polisherMain(argc, argv); }
