// Kivclient: burns CDs and DVDs through a Kivserver daemon.
#include "Client.h"

int main(int argc, char** argv) { return clientMain(argc, argv); }
