// Xvfb start and stop, screen captures and synthetic input through the XTEST extension.
#include "gui/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "updatedata/scramble.h"

// Starts a private X server for the window tests, reads its screen and acts on it as a user would.
// The Xvfb constructor finds the program, tries display numbers until one answers and keeps the
// connection that the tests pass to the free functions; the destructor takes both down. Captures
// remember their place on the screen, so pixels are looked up in screen coordinates. Clicks and
// keys go through XTEST, while a close request is sent as a window manager's message.
extern char** environ;

namespace korvalume::testing {

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Walks the PATH entries in order and skips empty ones. /usr/bin is appended, so it is searched
// even when PATH leaves it out; an empty result means not found.
std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) return dir + "/Xvfb";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// The pid in an X server's lock file, or -1.
pid_t LockOwner(int number) {
  std::FILE* file = std::fopen(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), "r");
  if (file == nullptr) return -1;
  long pid = -1;
  // A lock file without a number yet gives -1, which matches no child's pid, so the constructor
  // simply polls again.
  if (std::fscanf(file, "%ld", &pid) != 1) pid = -1;
  std::fclose(file);
  return static_cast<pid_t>(pid);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool XvfbInstalled() { return !FindXvfb().empty(); }

Xvfb::Xvfb() {
  const std::string program = FindXvfb();
  if (program.empty()) {
    problem_ = "Xvfb is not installed";
    return;
  }
  for (int number = 90; number < 200 && display_ == nullptr; ++number) {
    // A lock file or socket means another server (perhaps another test's) has this number.
    if (Exists("/tmp/.X" + std::to_string(number) + "-lock") ||
        Exists("/tmp/.X11-unix/X" + std::to_string(number))) {
      continue;
    }
    const std::string name = ":" + std::to_string(number);
    std::vector<std::string> args = {program,   name, "-nolisten",  "tcp",
                                     "-screen", "0",  "800x600x24", "-nocursor"};
    std::vector<char*> argv;
    // argv only points into args, so args must stay alive and unchanged until the spawn returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn ends the whole search, unlike a lost race, which moves on to the next number.
    if (started != 0) {
      problem_ = "cannot start Xvfb";
      return;
    }
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    bool exited = false;
    // Up to 500 polls, 20 ms apart, which is about ten seconds for each number.
    for (int waited = 0; waited < 10000; waited += 20) {
      int status = 0;
      // WNOHANG returns 0 while the server runs. Once this call has reaped it, the pid must not be
      // signalled or waited for again, which is what exited guards.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;  // lost the race for this number to another server
        break;
      }
      // The socket may be another server's that won the race for this number; the lock file
      // holds the pid of the server that owns the number.
      if (Exists(socket) && LockOwner(number) == pid) {
        display_ = XOpenDisplay(name.c_str());
        if (display_ != nullptr) break;
      }
      Sleep(20);
    }
    if (display_ != nullptr) {
      // Set only for a server that answered, so the destructor never signals one that was given up
      // here.
      pid_ = pid;
      name_ = name;
    } else if (!exited) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  if (display_ == nullptr) problem_ = "no Xvfb display number was free";
}

Xvfb::~Xvfb() {
  // Close first: XCloseDisplay still talks to the server, and Xlib's default handler for a broken
  // connection ends the process.
  if (display_ != nullptr) XCloseDisplay(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Capture::Colour Capture::At(int screenX, int screenY) const {
  const int cx = screenX - x;
  const int cy = screenY - y;
  // No stored byte can be -1, so a point outside the capture equals no real colour. An empty
  // capture answers this way everywhere.
  if (cx < 0 || cy < 0 || cx >= width || cy >= height) return {-1, -1, -1};
  const size_t at = (static_cast<size_t>(cy) * static_cast<size_t>(width) + static_cast<size_t>(cx)) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

int Capture::Count(int areaX, int areaY, int areaW, int areaH, Colour colour) const {
  int count = 0;
  for (int py = areaY; py < areaY + areaH; ++py) {
    for (int px = areaX; px < areaX + areaW; ++px) count += At(px, py) == colour ? 1 : 0;
  }
  return count;
}

int Capture::CountOther(int areaX, int areaY, int areaW, int areaH, Colour colour) const {
  // Pixels outside the capture count as other too, so the area should lie inside it for the number
  // to mean something.
  return areaW * areaH - Count(areaX, areaY, areaW, areaH, colour);
}

// Builds a 300 x 60 bitmap at 24 bits. A row takes 900 bytes, a multiple of four, so it needs no
// padding, and bottom-up storage does not matter because all rows are alike.
std::vector<uint8_t> ScrambledHeaderPicture() {
  std::vector<uint8_t> file(54, 0);
  const uint32_t fields[][2] = {{2, 54 + 300 * 60 * 3}, {10, 54}, {14, 40}, {18, 300}, {22, 60}};
  for (const auto& [at, value] : fields) {
    // Little-endian: the width 300 is 0x12c and is stored as 2c 01 00 00.
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  file[0] = 'B';
  file[1] = 'M';
  file[26] = 1;
  file[28] = 24;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 300; ++x) {
      const Capture::Colour c = x < 150 ? kBlue : kYellow;
      file.push_back(static_cast<uint8_t>(c.b));
      file.push_back(static_cast<uint8_t>(c.g));
      file.push_back(static_cast<uint8_t>(c.r));
    }
  }
  // Comes last because it has to cover the finished header and pixels.
  Scramble("updater.bmp", file);
  return file;
}

Capture CaptureScreen(Display* display, int x, int y, int width, int height) {
  Capture capture;
  // Reads the root window, so whatever overlaps the area is captured as well. The rectangle must
  // lie wholly on the screen, or the server answers with a BadMatch error.
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return capture;
  capture.x = x;
  capture.y = y;
  capture.width = width;
  capture.height = height;
  capture.rgb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px) {
      const unsigned long pixel = XGetPixel(image, px, py);
      // The fixed shifts rely on the 0xRRGGBB pixels of the server's 24-bit screen: 0x0a141e gives
      // 10, 20, 30.
      capture.rgb.push_back(static_cast<uint8_t>((pixel & image->red_mask) >> 16));
      capture.rgb.push_back(static_cast<uint8_t>((pixel & image->green_mask) >> 8));
      capture.rgb.push_back(static_cast<uint8_t>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return capture;
}

namespace {

void PutBig32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data. IEND therefore has
// length 0 but still a checksum over its four letters.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PutBig32(out, static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool SavePng(const Capture& capture, const std::string& path) {
  std::string raw;
  for (int row = 0; row < capture.height; ++row) {
    // Each row starts with its filter byte, so a row of 320 pixels takes 961 bytes.
    raw += '\0';  // no filter
    raw.append(
        reinterpret_cast<const char*>(capture.rgb.data()) + static_cast<size_t>(row) * capture.width * 3,
        static_cast<size_t>(capture.width) * 3);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  // compress2 has replaced the worst-case size with the real one; the unused tail must not get
  // into the chunk.
  packed.resize(packedSize);
  std::string header;
  PutBig32(header, static_cast<uint32_t>(capture.width));
  PutBig32(header, static_cast<uint32_t>(capture.height));
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string file = "\x89PNG\r\n\x1a\n";
  PutChunk(file, "IHDR", header);
  PutChunk(file, "IDAT", packed);
  PutChunk(file, "IEND", "");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  // fclose stands first so that the file is closed even after a short write; it also reports
  // buffered data that could not be written.
  return std::fclose(out) == 0 && written;
}

// XQueryTree lists children from the bottom of the stack to the top, so the last entry is the
// topmost window. That is also the newest only while nothing restacks them.
std::vector<TopWindow> TopWindows(Display* display) {
  std::vector<TopWindow> windows;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return windows;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
      continue;
    }
    TopWindow window;
    window.id = children[i];
    window.x = attributes.x;
    window.y = attributes.y;
    window.width = attributes.width;
    window.height = attributes.height;
    char* name = nullptr;
    // A window without a title stays in the list with an empty one.
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      window.title = name;
      XFree(name);
    }
    windows.push_back(window);
  }
  if (children != nullptr) XFree(children);
  return windows;
}

// Checks before it looks at the time, so a timeout of 0 still tests once. Only the sleeps are
// counted: a slow check makes the real wait longer.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0;; waited += 20) {
    if (done()) return true;
    if (waited >= timeoutMs) return false;
    Sleep(20);
  }
}

void ClickAt(Display* display, int x, int y) {
  // XTEST buttons act where the pointer is, so it moves first; -1 means the screen it is already
  // on. The release follows the press after 50 ms.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, 50);
  XSync(display, False);
}

void PressKey(Display* display, int x, int y, unsigned long keysym) {
  // Puts the pointer over the target, so that a focus which follows the pointer delivers the key
  // there.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  const KeyCode code = XKeysymToKeycode(display, keysym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, 50);
  XSync(display, False);
}

// Asks the program to close the window, as a close box does, and leaves the decision to it. With
// an empty event mask the message goes to the client that created the window.
void SendClose(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

}  // namespace korvalume::testing
