// window_ping WINDOW PID: asks the X window WINDOW (an id as xwininfo prints
// it) whether its program answers, as a desktop does before it offers to
// kill a program that does not (_NET_WM_PING), again and again while the
// process PID runs: a new ping 50 ms after each answer. Prints
//
//   pings N longest MILLISECONDS
//
// N pings answered, and the longest wait for an answer, counting a ping
// still unanswered when the process ended. Exits 0, or 2 on a usage or X
// error. The program answers only while its window's thread handles its
// messages.
#include <poll.h>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Whether the process runs: neither gone nor a zombie waiting to be reaped.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
         line[end_of_name + 2] != 'Z';
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)),
                      name),
      nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_ping WINDOW PID\n");
    return 2;
  }
  const auto window =
      static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const auto pid = static_cast<pid_t>(std::atol(argv[2]));
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "window_ping: cannot open the display\n");
    return 2;
  }
  xcb_screen_iterator_t screens =
      xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;
  // The answer goes to the root window, to whoever listens there (for one
  // of these, as toolkits differ).
  const uint32_t mask =
      XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t protocols = Atom(connection, "WM_PROTOCOLS");
  const xcb_atom_t ping = Atom(connection, "_NET_WM_PING");

  long answered = 0;
  Clock::duration longest{};
  for (uint32_t stamp = 1; Running(pid); ++stamp) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols;
    message.data.data32[0] = ping;
    message.data.data32[1] = stamp;
    message.data.data32[2] = window;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    const Clock::time_point sent = Clock::now();
    bool answer = false;
    while (!answer && Running(pid)) {
      pollfd watch{xcb_get_file_descriptor(connection), POLLIN, 0};
      poll(&watch, 1, 10);
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        if (event->response_type == 0) {
          // The window is gone: the program is ending.
          std::free(event);
          answer = true;
          break;
        }
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          const auto* reply =
              reinterpret_cast<xcb_client_message_event_t*>(event);
          if (reply->data.data32[0] == ping && reply->data.data32[1] == stamp) {
            answer = true;
            ++answered;
          }
        }
        std::free(event);
      }
      if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "window_ping: the display connection failed\n");
        return 2;
      }
    }
    longest = std::max(longest, Clock::now() - sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("pings %ld longest %lld\n", answered,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(longest)
                      .count()));
  xcb_disconnect(connection);
  return 0;
}
