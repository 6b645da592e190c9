#include "app/app_delegate.hpp"

namespace vellumo {

// Routing documents to the server or the page is not built yet; the platform already delivers
// each launch's documents here, before the launch sequence when they start the application.
void AppDelegate::applicationOpenFiles(const std::vector<std::string>& /*paths*/) {}

// Posting a document to the server is not built yet.
void AppDelegate::openFile(const std::string& /*path*/) {}

}  // namespace vellumo
