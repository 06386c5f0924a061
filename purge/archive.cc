// The purge's archive (purge/archive.h).
#include "purge/archive.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "host/host.h"

namespace {

constexpr char kRunMarker[] = "VARNOLT-ARCHIVE.RUN";
constexpr size_t kCopyChunk = 1 << 16;
// The largest archive file an interrupted run's recovery reads.
constexpr int64_t kLargestRead = int64_t{1} << 31;

std::string stamp(int64_t now_s) {
  using namespace std::chrono;
  const sys_seconds t{seconds{now_s}};
  const sys_days d = floor<days>(t);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{t - d};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

// A directory name for an item identifier: the identifier itself when it
// is made of letters, digits, "_" and "-" only; otherwise "x" and its
// bytes in hexadecimal (an identifier read from a record must not name
// a path outside the archive).
std::string item_dir_name(const std::string& id) {
  bool plain = !id.empty();
  for (char c : id) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (plain) return id;
  std::string out = "x";
  char hex[3];
  for (unsigned char c : id) {
    std::snprintf(hex, sizeof hex, "%02X", c);
    out += hex;
  }
  return out;
}

// The whole of a file (a host path), at most kLargestRead bytes: false
// when it cannot be opened or read.
bool read_whole(const std::string& path, std::string* out) {
  host::Host& os = host::current_host();
  host::OpenInfo info;
  int fd = os.open(path, host::Access::kReadOnly, &info);
  if (fd < 0) return false;
  out->clear();
  bool ok = info.size >= 0 && info.size <= kLargestRead;
  char buf[kCopyChunk];
  int64_t off = 0;
  while (ok && off < info.size) {
    long n = os.read_at(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    off += n;
  }
  os.close(fd);
  return ok;
}

}  // namespace

purge_archive::~purge_archive() {
  if (fd_ >= 0) host::current_host().close(fd_);
}

bool purge_archive::fail(const std::string& what, int error) {
  if (cause_.empty()) {
    cause_ = what;
    if (error != 0) cause_ += ": " + std::string(std::strerror(error));
  }
  return false;
}

bool purge_archive::write_all(int fd, const std::string& bytes, int64_t* offset) {
  host::Host& os = host::current_host();
  size_t done = 0;
  while (done < bytes.size()) {
    long n = os.write_at(fd, bytes.data() + done, bytes.size() - done, *offset);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    *offset += n;
  }
  return true;
}

std::string purge_archive::key_of(const std::string& item_id, const json& r) {
  json k = json::array();
  k.push_back(item_id);
  for (const char* f : {"record", "TO_USERID", "TO_WORKGROUP", "TO_DOMAIN", "ITEM_DATE", "ITEM_TIME"}) {
    auto it = r.find(f);
    k.push_back(it != r.end() ? *it : json(nullptr));
  }
  return json_line(k);
}

void purge_archive::load_interrupted_run() {
  std::string marker;
  if (!read_whole(dir_ + "/" + kRunMarker, &marker)) return;
  std::istringstream names(marker);
  std::string name;
  // A run killed after another one was killed lists both files: each is
  // read, and this run's marker lists them again.
  for (int n = 0; n < 64 && std::getline(names, name); ++n) {
    while (!name.empty() && name.back() == '\r') name.pop_back();
    // The marker names files of this directory, nothing else.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == "." || name == "..") {
      continue;
    }
    std::string text;
    if (!read_whole(dir_ + "/" + name, &text)) continue;
    earlier_.push_back(name);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no line feed after it: a line cut short
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("item_id") || !j.contains("recipients")) continue;
      const json& id = j["item_id"];
      if (!id.is_string() || !j["recipients"].is_array()) continue;
      for (const json& r : j["recipients"]) before_.insert(key_of(id.get<std::string>(), r));
    }
  }
}

bool purge_archive::open(const std::string& dir, int64_t now_s) {
  host::Host& os = host::current_host();
  dir_ = dir;
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  load_interrupted_run();
  // A new file of its own: two runs within one second get -2, -3, ...
  std::string base = "varnolt-" + stamp(now_s);
  for (int n = 1; n < 100 && fd_ < 0; ++n) {
    name_ = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".jsonl";
    path_ = dir_ + "/" + name_;
    fd_ = os.create_local(path_, true);
    if (fd_ < 0 && os.last_error() != EEXIST) return fail("cannot create the archive " + path_, os.last_error());
  }
  if (fd_ < 0) return fail("cannot create the archive " + path_, EEXIST);
  int mfd = os.create_local(dir_ + "/" + kRunMarker, false);
  if (mfd < 0) return fail("cannot write " + dir_ + "/" + kRunMarker, os.last_error());
  int64_t moff = 0;
  std::string listed = name_ + "\n";
  for (const std::string& e : earlier_) listed += e + "\n";
  bool ok = write_all(mfd, listed, &moff) && os.sync(mfd) == 0;
  int e = os.last_error();
  os.close(mfd);
  if (!ok) return fail("cannot write " + dir_ + "/" + kRunMarker, e);
  // The new entries of the directory (the archive and the marker).
  if (os.sync_dir(dir_) != 0) return fail("cannot make " + dir_ + " durable", os.last_error());
  dir_synced_ = true;
  return true;
}

bool purge_archive::archived_before(const std::string& item_id, const json& recipient) const {
  return !before_.empty() && before_.count(key_of(item_id, recipient)) != 0;
}

bool purge_archive::add(const item_record& item) {
  if (failed() || fd_ < 0) return false;
  if (!write_all(fd_, json_line(item_json(item)) + "\n", &offset_)) {
    return fail("cannot write the archive " + path_, host::current_host().last_error());
  }
  ++lines_;
  return true;
}

bool purge_archive::sync() {
  if (failed() || fd_ < 0) return false;
  if (synced_ == offset_) return true;
  host::Host& os = host::current_host();
  if (os.sync(fd_) != 0) return fail("cannot make the archive " + path_ + " durable", os.last_error());
  synced_ = offset_;
  return true;
}

bool purge_archive::copy_enclosure(const std::string& src, const std::string& item_id, const std::string& name,
                                   bool* copied) {
  *copied = false;
  if (failed() || fd_ < 0) return false;
  host::Host& os = host::current_host();
  host::OpenInfo info;
  int in = os.open(src, host::Access::kReadOnly, &info);
  if (in < 0) return true;  // nothing there to lose
  const std::string top = dir_ + "/enclosures";
  const std::string sub = top + "/" + item_dir_name(item_id);
  bool made_top = os.make_dir(top) == 0;
  if (!made_top && os.last_error() != EEXIST) {
    os.close(in);
    return fail("cannot make " + top, os.last_error());
  }
  bool made_sub = os.make_dir(sub) == 0;
  if (!made_sub && os.last_error() != EEXIST) {
    os.close(in);
    return fail("cannot make " + sub, os.last_error());
  }
  const std::string dest = sub + "/" + name;
  int out = os.create_local(dest, false);
  if (out < 0) {
    os.close(in);
    return fail("cannot create " + dest, os.last_error());
  }
  std::vector<char> buf(kCopyChunk);
  int64_t off = 0;
  int64_t woff = 0;
  bool ok = true;
  int error = 0;
  for (;;) {
    long n = os.read_at(in, buf.data(), buf.size(), off);
    if (n < 0) {
      ok = false;
      error = os.last_error();
      break;
    }
    if (n == 0) break;
    off += n;
    if (!write_all(out, std::string(buf.data(), static_cast<size_t>(n)), &woff)) {
      ok = false;
      error = os.last_error();
      break;
    }
  }
  if (ok && os.sync(out) != 0) {
    ok = false;
    error = os.last_error();
  }
  os.close(out);
  os.close(in);
  if (!ok) return fail("cannot copy " + src + " to " + dest, error);
  // The copy's entry, and the directories made for it.
  if (os.sync_dir(sub) != 0 || (made_sub && os.sync_dir(top) != 0) || (made_top && os.sync_dir(dir_) != 0)) {
    return fail("cannot make " + sub + " durable", os.last_error());
  }
  *copied = true;
  ++enclosure_files_;
  enclosure_bytes_ += static_cast<uint64_t>(woff);
  return true;
}

bool purge_archive::close() {
  if (fd_ < 0) return !failed();
  bool ok = sync();
  host::Host& os = host::current_host();
  if (os.close(fd_) != 0 && ok) ok = fail("cannot close the archive " + path_, os.last_error());
  fd_ = -1;
  // Only a run whose every line is durable takes the marker away: after a
  // failure the next run reads this file as an interrupted run's.
  if (ok) {
    os.remove(dir_ + "/" + kRunMarker);
    os.sync_dir(dir_);
  }
  return ok;
}
