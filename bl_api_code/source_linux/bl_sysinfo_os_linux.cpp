// Operating-system detection from the distribution's description, the kernel's
// architecture and the release numbers.
#include <cstdio>
#include <cstdlib>

#include "bl_function.h"
#include "bl_sysinfo.h"

namespace bl {

namespace {

// Leading decimal digits of a piece, 0 when there are none.
int LeadingNumber(const std::string& piece) {
  int value = 0;
  size_t i = 0;
  // The loop stops once value reaches 100000000, so at most one more digit is added and the int
  // cannot overflow. "12abc" gives 12.
  while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9' && value < 100000000) {
    value = value * 10 + (piece[i] - '0');
    ++i;
  }
  return value;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // Adjacent separators, or a separator at either end, yield empty pieces: "a..b" gives "a", "",
    // "b".
    pieces.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return pieces;
}

// Major 5, 6, 7 with a minor of 0 to 9 on the given bases.
int MajorMinorCode(const std::vector<int>& v, int base5, int base6, int base7) {
  int base = 0;
  // Callers check first that v has at least two entries. Example: {6, 4} gives base6 + 4.
  if (v[0] == 6) base = base6;
  else if (v[0] == 7) base = base7;
  else if (v[0] == 5) base = base5;
  else return 0;
  if (v[1] < 0 || v[1] > 9) return 0;
  return base + v[1];
}

}  // namespace

void BlSysInfo::GetOsVerion(std::string in_os_info, std::string& out_release_version,
                            std::vector<int>& out_version_list) {
  for (const std::string& piece : Split(in_os_info, ' ')) {
    // Only space-separated words holding a dot count. "release 7.9.2009 (Core)" yields 7, 9 and
    // 2009, appended to whatever the list already held.
    if (piece.find('.') == std::string::npos) continue;
    for (const std::string& part : Split(piece, '.')) out_version_list.push_back(LeadingNumber(part));
  }
  static const char* const kWords[] = {"Ubuntu", "Red Hat", "CentOS", "Kylin"};
  for (const char* word : kWords) {
    // All four words are tried and the last one found wins, so text holding both "Red Hat" and
    // "CentOS" reports CentOS.
    if (in_os_info.find(word) != std::string::npos) out_release_version = word;
  }
}

int BlSysInfo::GetSpecificVersionRedHat(std::vector<int> v, int version_bit) {
  if (v.size() < 2 || version_bit < 32 || version_bit == 32) return 0;
  return MajorMinorCode(v, LINUX_REDHAT_5_0_64, LINUX_REDHAT_6_0_64, LINUX_REDHAT_7_0_64);
}

int BlSysInfo::GetSpecificVersionCentOS(std::vector<int> v, int version_bit) {
  if (v.size() < 2 || version_bit < 32) return 0;
  if (version_bit == 32) {
    return MajorMinorCode(v, LINUX_CENTOS_5_0_32, LINUX_CENTOS_6_0_32, LINUX_CENTOS_7_0_32);
  }
  return MajorMinorCode(v, LINUX_CENTOS_5_0_64, LINUX_CENTOS_6_0_64, LINUX_CENTOS_7_0_64);
}

int BlSysInfo::GetSpecificVersionUbuntu(std::vector<int> v, int version_bit) {
  if (v.size() < 2 || version_bit < 32) return 0;
  static const struct { int major, minor, code32; } kReleases[] = {
      {12, 4, LINUX_UBUNTU_12_04_32}, {14, 4, LINUX_UBUNTU_14_04_32}, {14, 10, LINUX_UBUNTU_14_10_32},
      {16, 4, LINUX_UBUNTU_16_04_32}, {16, 10, LINUX_UBUNTU_16_10_32}};
  for (const auto& r : kReleases) {
    // The release text's "04" is read by LeadingNumber as 4. Any width other than 32 gets the
    // 32-bit code plus 100.
    if (r.major == v[0] && r.minor == v[1]) return version_bit == 32 ? r.code32 : r.code32 + 100;
  }
  return 0;
}

int BlSysInfo::GetSpecificVersionKylin(std::vector<int> v, int version_bit) {
  if (v.size() < 2 || version_bit < 32) return 0;
  // Only width 164, which GetLinuxOsType sets for aarch64, has a Kylin code.
  return (version_bit == 164 && v[0] == 4 && v[1] == 0) ? LINUX_KYLYN_4_0_164 : 0;
}

int BlSysInfo::GetLinuxOsType() {
  std::string release;
  const std::string lsb = "sudo lsb_release -d";
  // The distribution description is tried first. Output without a dot carries no version, so the
  // redhat-release file is read instead.
  bool ok = BlFunction::ExeSystem(lsb, &release);
  std::printf("execute cmd: %s%s%s\n", lsb.c_str(), ok ? ",the output is: " : " failed,the output is: ",
              release.c_str());
  if (!ok || release.find('.') == std::string::npos) {
    std::printf("try another cmd\n");
    release.clear();
    const std::string cat = "cat /etc/redhat-release";
    if (!BlFunction::ExeSystem(cat, &release)) return -1;
    std::printf("execute cmd: %s ,the output is: %s\n", cat.c_str(), release.c_str());
  }

  std::string uname;
  const std::string uname_cmd = "uname -a";
  int version_bit = 0;
  if (BlFunction::ExeSystem(uname_cmd, &uname)) {
    std::printf("execute cmd: %s,the output is: %s\n", uname_cmd.c_str(), uname.c_str());
    // The widths are 64 for x86_64, 164 for aarch64, 132 for aarch32 and 32 for anything else.
    // Width stays 0 when uname cannot run, and each GetSpecificVersion method turns that into 0.
    if (uname.find("x86_64") != std::string::npos) version_bit = 64;
    else if (uname.find("aarch64") != std::string::npos) version_bit = 164;
    else if (uname.find("aarch32") == std::string::npos) version_bit = 32;
    else version_bit = 132;
  } else {
    std::printf("execute cmd: %s failed,the output is: %s\n", uname_cmd.c_str(), uname.c_str());
  }

  std::string word;
  std::vector<int> numbers;
  GetOsVerion(release, word, numbers);
  if (word.empty()) {
    std::printf("can't get the out_release_version\n");
    return 0;
  }
  if (word == "Ubuntu") return GetSpecificVersionUbuntu(numbers, version_bit);
  if (word == "Red Hat") return GetSpecificVersionRedHat(numbers, version_bit);
  if (word == "CentOS") return GetSpecificVersionCentOS(numbers, version_bit);
  // Any word other than the first three is Kylin, the last word GetOsVerion knows.
  return GetSpecificVersionKylin(numbers, version_bit);
}

int BlSysInfo::GetOsType() {
  int code = GetLinuxOsType();
  // A 0 from detection, meaning no code matched, becomes the generic Linux type. A -1 from a
  // failed read passes through.
  return code == 0 ? static_cast<int>(LINUX_GENERIC) : code;
}

}  // namespace bl
