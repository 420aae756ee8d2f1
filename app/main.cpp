#include "app/program.h"
#include "control/connection.h"

int main(int argc, char** argv) { app::Exit(app::Run(argc, argv, HandleConnection)); }
