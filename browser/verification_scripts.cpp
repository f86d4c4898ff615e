#include "browser/verification_scripts.hpp"

namespace zv::browser {

const char* const _HV_DETECT_SCRIPT = R"JS((arg) => {
  const platform = String((arg && arg.platform) || '').toLowerCase();
  const title = String(document.title || '').trim();
  const editorSel = 'textarea, [contenteditable=""], [contenteditable="true"], [role="textbox"]';
  const editors = Array.from(document.querySelectorAll(editorSel));
  let text = (document.body && document.body.innerText) || '';
  for (const ed of editors) {
    const t = ed.innerText || '';
    if (t.length > 20) text = text.split(t).join(' ');
  }
  const lower = text.toLowerCase();
  // A widget counts only where the user can see it: a box of real size inside the window,
  // not hidden by its own style or an ancestor's. Invisible challenges (a zero-size frame, a
  // hidden one, one moved off the page) and the badge of the invisible reCAPTCHA are no wall.
  const shown = (el) => {
    if (el.closest('.grecaptcha-badge')) return false;
    const r = el.getBoundingClientRect();
    if (r.width < 10 || r.height < 10) return false;
    if (r.right + scrollX <= 0 || r.bottom + scrollY <= 0) return false;  // moved off the page
    if (typeof el.checkVisibility === 'function')
      return el.checkVisibility({opacityProperty: true, visibilityProperty: true});
    const st = getComputedStyle(el);
    return st.visibility !== 'hidden' && st.display !== 'none' && st.opacity !== '0';
  };
  const has = (sel) => Array.from(document.querySelectorAll(sel)).some(shown);
  const cloudflareSel = [
    'iframe[src*="challenges.cloudflare.com"]', 'iframe[src*="turnstile"]',
    'iframe[id^="cf-chl-widget"]', '#challenge-form', '#challenge-running', '#challenge-stage',
    '#cf-challenge-running', '.cf-turnstile'
  ].join(', ');
  const cloudflare = has(cloudflareSel) ||
    (lower.includes('just a moment') && lower.includes('cloudflare')) ||
    lower.includes('checking your browser') ||
    lower.includes('checking if the site connection is secure') ||
    (platform === 'claude' && lower.includes('performing security verification') &&
     editors.length === 0);
  if (cloudflare) return {kind: 'Cloudflare', title};
  if (has('iframe[src*="recaptcha"], iframe[title*="reCAPTCHA"], .g-recaptcha'))
    return {kind: 'reCAPTCHA', title};
  if (has('iframe[src*="hcaptcha"], .h-captcha, [data-hcaptcha-widget-id]'))
    return {kind: 'hCaptcha', title};
  const phrases = ['verify you are human', 'are you a human', 'please complete the security check',
                   'press and hold', 'tap and hold'];
  if (phrases.some((p) => lower.includes(p))) return {kind: 'Claude human verification', title};
  if (lower.includes('access denied') && text.length < 1000) return {kind: 'Access denied', title};
  return {kind: '', title};
})JS";

const char* const _SESSION_FORM_SCRIPT = R"JS(() => {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const s = getComputedStyle(el);
    return s.visibility !== 'hidden' && s.display !== 'none';
  };
  const any = (sel) => Array.from(document.querySelectorAll(sel)).some(visible);
  if (!any('input[type="password"]')) return false;
  if (any('textarea, [contenteditable=""], [contenteditable="true"], [role="textbox"]')) return false;
  const text = ((document.body && document.body.innerText) || '').toLowerCase();
  return text.includes('sign in') || text.includes('log in');
})JS";

}  // namespace zv::browser
