/*
 * Builds two read-only page scripts as strings: one takes a detailed snapshot of a research
 * conversation, the other gathers raw signs of whether it is still running or finished. Both
 * bodies go through `script`, which puts the shared helpers in front and hands the whole text to
 * `with_hosts`, so a body can use `textOf`, `rendered` and the host constants directly. Neither
 * script clicks or changes the page. The strings are filled during static initialization, so
 * another file's static initializer must not rely on them.
 */
#include "browser/gemini/scripts.hpp"

#include "browser/hosts.hpp"
#include "browser/research_panel_js.hpp"

namespace zv::browser::gemini::js {

namespace {

// These lines land inside the function body, so a script body must not declare the same names
// again at its top level. The @@...@@ marks stand without quotes, so their replacements must be
// complete JavaScript string expressions. `textOf` turns a null element into '', which lets
// callers skip the check. `rendered` relies on `offsetParent`, which is null under display:none
// but also for a position:fixed element, so fixed elements count as not rendered.
// `runningAnimation` needs the exact play state 'running': a paused animation does not count
// either.
const char* const kHelpers = R"JS(
  const GEMINI = @@gemini_host@@, APP_PATH = @@gemini_app_path@@, SIGNIN = @@google_signin_host@@;
  const textOf = (el) => (el && el.innerText) || '';
  const rendered = (el) => el.offsetParent !== null;
  // An element of `sel` that is rendered and has an animation playing now; finished
  // shimmers and hidden skeletons left in the page do not count.
  const runningAnimation = (sel) => Array.from(document.querySelectorAll(sel)).some((el) =>
    rendered(el) && typeof el.getAnimations === 'function' &&
    el.getAnimations().some((a) => a.playState === 'running'));
)JS";

// Opens the arrow function but does not close it: `body` must end with its own return statement
// and the closing brace, as both bodies below do. A body without that brace gives a script that
// fails to parse, which shows only when the page runs it.
std::string script(const char* body) {
  // The helpers are const bindings and cannot be used before their line has run, so they must come
  // ahead of the body. Starting with a std::string makes each + a string concatenation, since two
  // plain character pointers cannot be added.
  return with_hosts(std::string("() => {") + kHelpers + kPanelRowsJs + body);
}

}  // namespace

// Steps are gathered before `active`, because the last step's wording can itself mean activity. A
// usable Start button overrides everything else: status 'generating', phase 'planning'. Otherwise
// status and phase are chosen separately, so an inactive page with three old steps and 900
// characters of answer gives 'complete' with phase 'researching'; readers should take completion
// from status. `searches` is the largest count found in the panel: "12 websites" and "30 sources"
// give 30. Page links precede panel links, so they survive the cap of 50 distinct URLs.
// `thinking_visible` exists only when a "hide thinking" button is found.
const std::string kProgress = script(R"JS(
  const r = { status: 'unknown', phase: '', progress: '', thinking: '', sources: 0,
              source_urls: [], sections: [], steps: [], partial_text_len: 0, plan: '',
              title: '', model: '', panel_open: false, observed_sources: 0, searches: 0 };

  const titleEl = document.querySelector('[data-conversation-title], .conversation-title, bard-sidenav-mini-content [aria-current="true"]');
  if (titleEl) r.title = textOf(titleEl).slice(0, 100);
  else if (document.title) r.title = document.title.replace(/ - Gemini$/, '').slice(0, 100);

  const classSteps = Array.from(document.querySelectorAll('.research-step, .step-content, [data-research-step], .activity-item'))
    .map((el) => textOf(el).slice(0, 150));
  r.steps = classSteps.slice();
  if (classSteps.length) r.progress = classSteps[classSteps.length - 1];

  // Gemini's activity shows inline in the chat, so panel rows never set panel_open.
  let panelLinks = [];
  try {
    const vw = window.innerWidth;
    const roots = Array.from(document.querySelectorAll('aside, [role="complementary"], [role="region"], [aria-label*="research" i], [aria-label*="sources" i], [aria-label*="activity" i], [class*="research-panel" i], [class*="side-panel" i], [class*="drawer" i]'))
      .filter((root) => {
        const box = root.getBoundingClientRect();
        return box.width >= 220 && box.height >= 150 && box.right >= 0.45 * vw;
      });
    const walk = panelRows(roots);
    if (walk.rows.length) {
      r.steps = classSteps.concat(walk.rows.slice(-15).map((x) => x.text)).slice(-15);
      r.progress = panelProgress(walk);
    }
    const matched = roots.length ? roots[roots.length - 1] : null;
    if (matched) {
      panelLinks = Array.from(matched.querySelectorAll('a[href^="http"]')).map((a) => a.href)
        .filter((h) => h.length < 500 && !h.includes(APP_PATH) && !h.includes(SIGNIN) && !h.includes(GEMINI));
      let most = 0;
      for (const m of textOf(matched).matchAll(/(\d+)\s+(?:websites?|sources?|searches?|sites?)\b/gi))
        most = Math.max(most, parseInt(m[1], 10));
      if (most > 0) r.searches = most;
    }
  } catch (e) {}

  const planEl = document.querySelector('.research-plan, .plan-content');
  if (planEl) r.plan = textOf(planEl).slice(0, 1000);

  const urls = [];
  const sourceSel = '.source-card, .citation, [data-source], .web-result, .research-source, [class*="source"], [class*="citation"], ' +
    'a[href*="http"]:not([href*=' + JSON.stringify(APP_PATH) + ']):not([href*=' + JSON.stringify(SIGNIN) + '])';
  for (const el of document.querySelectorAll(sourceSel)) {
    let href = '';
    if (el.matches('a')) href = el.href || '';
    else {
      const inner = el.querySelector('a');
      href = inner ? inner.href || '' : '';
    }
    if (href.startsWith('http') && href.length < 500) urls.push(href);
  }
  r.source_urls = Array.from(new Set(urls.concat(panelLinks))).slice(0, 50);
  r.sources = r.source_urls.length;

  const headingEls = Array.from(document.querySelectorAll('message-content h1, message-content h2, message-content h3, .model-response-text h1, .model-response-text h2, .model-response-text h3, [class*="response"] h1, [class*="response"] h2'));
  r.sections = headingEls.map((h) => textOf(h).slice(0, 80)).filter((t) => t.length > 1);

  try {
    r.sections_done = headingEls.filter((h) => h.parentElement &&
      h.parentElement.querySelector('svg[class*="check"], [aria-label*="complete" i], [aria-label*="done" i], [class*="completed"]')).length;
    r.sections_total = r.sections.length;
  } catch (e) {
    r.sections_done = 0;
    r.sections_total = r.sections.length;
  }

  try {
    const expander = Array.from(document.querySelectorAll('button'))
      .find((b) => /show thinking|hide thinking/i.test(b.textContent || ''));
    if (expander && /hide thinking/i.test(expander.textContent || '')) r.thinking_visible = true;
  } catch (e) {}

  if (r.searches > 0 && r.sections.length) {
    const composite = 'Researching ' + r.searches + ' websites — currently on "' + r.sections[r.sections.length - 1] + '"';
    if (composite.length > r.progress.length) r.progress = composite;
  } else if (r.searches > 0 && !r.progress) {
    r.progress = 'Researching ' + r.searches + ' websites';
  }

  const responses = document.querySelectorAll('message-content, .model-response-text');
  r.partial_text_len = responses.length ? textOf(responses[responses.length - 1]).length : 0;

  const buttonWords = ['stop', 'stop generating', 'cancel'];
  const lastStep = r.steps.length ? r.steps[r.steps.length - 1].toLowerCase() : '';
  const active =
    !!document.querySelector('button[aria-label="Stop"], button[aria-label*="stop"], button[aria-label="Cancel"], button[title*="Stop"]') ||
    Array.from(document.querySelectorAll('button')).some((b) => buttonWords.includes((b.textContent || '').trim().toLowerCase())) ||
    !!document.querySelector('[data-is-streaming="true"], .loading-indicator, .streaming') ||
    runningAnimation('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"]') ||
    ['searching', 'reading', 'analyzing', 'browsing'].some((w) => lastStep.includes(w));

  // Gemini leaves the old plan's Start button in the page, disabled, once research runs.
  const startButton = Array.from(document.querySelectorAll('button, [role="button"]')).some((b) => {
    if (!rendered(b) || b.disabled || b.getAttribute('aria-disabled') === 'true') return false;
    const text = (b.textContent || '').trim().toLowerCase();
    const label = (b.getAttribute('aria-label') || '').trim().toLowerCase();
    return text.includes('start research') || label.includes('start research');
  });

  if (startButton) {
    r.status = 'generating';
    r.phase = 'planning';
    if (!r.progress) r.progress = 'Research plan ready — awaiting Start';
  } else {
    r.status = active ? 'generating' : r.partial_text_len > 0 ? 'complete' : 'idle';
    r.phase = active ? 'researching' : r.steps.length ? 'researching' : r.plan ? 'planning'
            : r.partial_text_len > 0 ? 'done' : 'waiting';
  }
  return r;
})JS");

const std::string kDetect = script(R"JS(
  const stopWords = ['stop', 'stop generating', 'cancel'];
  const controls = Array.from(document.querySelectorAll('button, [role="button"]'));
  const hasStopExplicit =
    !!document.querySelector('button[aria-label="Stop"], button[aria-label*="stop"], button[aria-label="Cancel"], button[title*="Stop"], [role="button"][aria-label*="stop" i]') ||
    controls.some((b) => stopWords.includes((b.textContent || '').trim().toLowerCase()));

  const hasRunningWeak =
    !!document.querySelector('[data-is-streaming="true"], .loading-indicator, .streaming') ||
    runningAnimation('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"]');

  const hasStartBtn = Array.from(document.querySelectorAll('button'))
    .some((b) => rendered(b) && (b.textContent || '').trim().toLowerCase().includes('start research'));

  let hasShareExport = false, contents = false, create = false;
  for (const b of controls) {
    const text = (b.textContent || '').trim().toLowerCase().replace(/\s+/g, ' ');
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    if (text.includes('share & export') || text.includes('share and export') ||
        label.includes('share & export') || label.includes('share and export') ||
        text === 'share' || text === 'export' || label === 'share' || label === 'export')
      hasShareExport = true;
    if (text === 'contents' || label === 'contents') contents = true;
    if (text === 'create' || label === 'create') create = true;
  }
  const reportButtonTrio = contents && hasShareExport && create;

  // The user's own messages may quote the completion line.
  let completedChatText = false;
  for (const el of document.querySelectorAll('message-content, .model-response-text')) {
    if (el.closest('user-query, [class*="user-query"], .query-text')) continue;
    const t = textOf(el).toLowerCase().replace(/[\u2018\u2019]/g, "'");
    if (t.includes("i've completed your research") || t.includes('completed your research. feel free')) {
      completedChatText = true;
      break;
    }
  }

  const responses = document.querySelectorAll('message-content, .model-response-text');
  return {
    hasStopExplicit, hasRunningWeak, hasStartBtn, hasShareExport, reportButtonTrio, completedChatText,
    textLen: responses.length ? textOf(responses[responses.length - 1]).length : 0,
    sources: document.querySelectorAll('message-content a[href^="http"]').length,
    steps: document.querySelectorAll('[class*="research-step"], [class*="thought"]').length,
  };
})JS");

}  // namespace zv::browser::gemini::js
