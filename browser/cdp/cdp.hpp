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

#include "browser/cdp/browser_context.hpp"
#include "browser/cdp/download.hpp"
#include "browser/cdp/element_handle.hpp"
#include "browser/cdp/errors.hpp"
#include "browser/cdp/file_chooser.hpp"
#include "browser/cdp/frame.hpp"
#include "browser/cdp/input.hpp"
#include "browser/cdp/launcher.hpp"
#include "browser/cdp/network.hpp"
#include "browser/cdp/page.hpp"
