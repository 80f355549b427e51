// The program that builds the test programs' precompiled header (cmake/VelkorPch.cmake).
int main() {
  return 0;
}
