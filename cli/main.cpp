/*
 * Hands the arguments, without the program's name, to runOnSystem.
 */
#include "velmoractl.h"

#include <iostream>

int main(int argc, char** argv)
{
    return velmora::ctl::runOnSystem(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
