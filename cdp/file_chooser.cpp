#include "cdp/file_chooser.hpp"

#include <filesystem>

#include "cdp/frame.hpp"
#include "cdp/page.hpp"

namespace zv::cdp {

FileChooser::FileChooser(std::shared_ptr<Page> page, std::shared_ptr<Frame> frame,
                         std::shared_ptr<Session> session, int backend_node_id, bool multiple)
    : page_(std::move(page)),
      frame_(std::move(frame)),
      session_(std::move(session)),
      backend_node_id_(backend_node_id),
      multiple_(multiple) {}

asio::awaitable<ElementHandlePtr> FileChooser::element() {
  Record params{{"backendNodeId", backend_node_id_}};
  if (frame_) params["executionContextId"] = co_await frame_->isolated_context();
  auto r = co_await session_->send("DOM.resolveNode", params);
  co_return std::make_shared<ElementHandle>(frame_, session_,
                                            r["object"].value("objectId", std::string()));
}

asio::awaitable<void> FileChooser::set_files(std::vector<std::string> paths) {
  Record files = Record::array();
  for (auto& p : paths) files.push_back(std::filesystem::absolute(p).string());
  Record set_files = {{"files", files}, {"backendNodeId", backend_node_id_}};
  co_await session_->send("DOM.setFileInputFiles", set_files);
}

}  // namespace zv::cdp
