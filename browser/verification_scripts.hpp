// Page scripts that look for a human-verification wall or an ended session on any site's
// page. They read only what a site shows to every visitor (challenge frames, captcha widgets,
// interstitial texts, sign-in forms), so one script serves every platform.
#pragma once

namespace zv::browser {

// Called with {platform}: {kind, title}. `kind` is the first finding in the order
// "Cloudflare", "reCAPTCHA", "hCaptcha", "Claude human verification", "Access denied", or
// the empty text; `title` is the document's title, trimmed. Texts inside an editor that hold
// more than 20 characters are left out of the page text the phrases are looked for in (a
// prompt that quotes a wall's words is no wall).
extern const char* const _HV_DETECT_SCRIPT;

// True when a visible password field shows, no visible composer does, and the page text
// holds "sign in" or "log in".
extern const char* const _SESSION_FORM_SCRIPT;

}  // namespace zv::browser
