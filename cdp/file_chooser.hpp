// A file chooser a page opened (intercepted: no native dialog appears).
#pragma once

#include <asio.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/element_handle.hpp"

namespace zv::cdp {

class Frame;
class Page;

class FileChooser {
 public:
  FileChooser(std::shared_ptr<Page> page, std::shared_ptr<Frame> frame,
              std::shared_ptr<Session> session, int backend_node_id, bool multiple);

  std::shared_ptr<Page> page() const { return page_; }
  bool is_multiple() const { return multiple_; }
  // The <input type=file> behind the chooser.
  asio::awaitable<ElementHandlePtr> element();
  // Answers the chooser with these files (absolute paths are given to the browser).
  asio::awaitable<void> set_files(std::vector<std::string> paths);

 private:
  std::shared_ptr<Page> page_;
  std::shared_ptr<Frame> frame_;
  std::shared_ptr<Session> session_;
  int backend_node_id_;
  bool multiple_;
};

}  // namespace zv::cdp
