// Program entry: hands the command line to the driver.
#include "run/run.h"

int main(int argc, char** argv)
{
    return RunProgram(argc, argv);
}
