// The browser automation layer: our own client of the browser's DevTools protocol.
//
//   auto ctx = co_await launch_persistent_context({.user_data_dir = dir, .headless = true});
//   auto page = ctx->pages().front();
//   co_await page->goto_("https://example.test/", "domcontentloaded");
//   auto title = co_await page->evaluate("(sel) => document.querySelector(sel).textContent", "h1");
//   co_await page->click("button:has-text(\"Send\")");
//   co_await ctx->close();
//
// Everything runs on the process's event loop; every operation is a coroutine.
#pragma once

#include "cdp/browser_context.hpp"
#include "cdp/download.hpp"
#include "cdp/element_handle.hpp"
#include "cdp/errors.hpp"
#include "cdp/file_chooser.hpp"
#include "cdp/frame.hpp"
#include "cdp/input.hpp"
#include "cdp/launcher.hpp"
#include "cdp/network.hpp"
#include "cdp/page.hpp"
