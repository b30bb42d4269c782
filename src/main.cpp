#include "app/app.hpp"

int main(int argc, char** argv) { return vesk::app::Main(argc, argv); }
