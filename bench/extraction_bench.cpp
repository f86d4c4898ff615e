// Speed of HTML to Markdown on a generated report page of about 1 MB, beside libxml2's bare
// parse of the same text (the part of the conversion that is not ours).
#include <benchmark/benchmark.h>

#include <libxml/HTMLparser.h>

#include <string>

#include "phases/extraction/html_to_markdown.hpp"

namespace {

// Sections of headings, paragraphs with links and emphasis, nested lists, a table and a code
// block, until the page passes 1 MB.
std::string report_page() {
  std::string html = "<article>";
  for (int i = 0; html.size() < (1 << 20); ++i) {
    const std::string n = std::to_string(i);
    html += "<h2>Section " + n + "</h2><p>Market analysis for region " + n +
            " shows <strong>steady growth</strong> and <em>rising costs</em>; see "
            "<a href=\"https://example.test/src_" + n + "?a=1&amp;b=2\">source " + n +
            "</a>. Recherche über Märkte 研究.</p>"
            "<ul><li>First point<ul><li>detail one</li><li>detail two</li></ul></li>"
            "<li>Second point</li></ul>"
            "<table><tr><th>Year</th><th>Value</th></tr><tr><td>2024</td><td>" + n +
            "</td></tr></table><pre><code class=\"language-py\">x = " + n + "\nprint(x)\n</code></pre>";
  }
  return html + "</article>";
}

void BM_HtmlToMarkdownReportPage(benchmark::State& state) {
  const std::string html = report_page();
  for (auto _ : state) benchmark::DoNotOptimize(zv::phases::html_to_markdown(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToMarkdownReportPage)->Unit(benchmark::kMillisecond);

void BM_LibxmlParseReportPage(benchmark::State& state) {
  const std::string html = "<div>" + report_page() + "</div>";
  const int options = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                      HTML_PARSE_NOIMPLIED | XML_PARSE_HUGE;
  for (auto _ : state) {
    xmlDoc* doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_LibxmlParseReportPage)->Unit(benchmark::kMillisecond);

}  // namespace
