namespace kivo {
// Under the address sanitizer: fontconfig, which Qt loads to find fonts, keeps a cache it never
// frees. That is not this program's leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

}  // namespace kivo
