#include "daemon/src/sessions/reflection.hpp"

namespace korvend::daemon {

boost::asio::awaitable<void> record_session_reflection(const AppState&, std::string,
                                                       const std::vector<chat::ChatEvent>&) {
  co_return;
}

}  // namespace korvend::daemon
