// A stand-in for the Storage emulator's rules runtime that permits every request, so that the
// emulator's object store and REST API can run without the runtime it would otherwise fetch.
// The emulator starts it as `java -jar <jar> serve` and talks JSON lines on stdin/stdout: each
// request carries an "id" and an "action"; each answer repeats the id with status "ok", empty
// errors and warnings and a result ({"rulesVersion":2} for load_ruleset, {"permit":true} for
// verify). Rules are therefore not evaluated.
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

public final class AllowAllRulesRuntime {
  public static void main(String[] args) throws Exception {
    PrintStream out = new PrintStream(System.out, false, StandardCharsets.UTF_8);
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    reply(out, "{\"id\":-1,\"status\":\"ok\"}");
    String line;
    while ((line = in.readLine()) != null) {
      line = line.trim();
      if (line.isEmpty()) continue;
      String id = topLevel(line, "id");
      if (id == null) continue;
      String action = topLevel(line, "action");
      String result;
      if ("\"load_ruleset\"".equals(action)) {
        result = "{\"rulesVersion\":2}";
      } else if ("\"verify\"".equals(action)) {
        result = "{\"permit\":true}";
      } else {
        result = "{}";
      }
      reply(out, "{\"id\":" + id + ",\"status\":\"ok\",\"errors\":[],\"warnings\":[],\"result\":" + result + "}");
    }
  }

  private static void reply(PrintStream out, String json) {
    out.print(json);
    out.print('\n');
    out.flush();
  }

  // The raw JSON text of the member `name` of the outermost object (a number or a string with
  // its quotes), or null. Members of nested objects with the same name are not confused with it.
  static String topLevel(String json, String name) {
    int depth = 0;
    boolean inString = false;
    int keyStart = -1;
    for (int i = 0; i < json.length(); i++) {
      char c = json.charAt(i);
      if (inString) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          inString = false;
          if (depth == 1 && keyStart >= 0) {
            String key = json.substring(keyStart, i);
            keyStart = -1;
            int j = i + 1;
            while (j < json.length() && Character.isWhitespace(json.charAt(j))) j++;
            if (j < json.length() && json.charAt(j) == ':' && key.equals(name)) {
              return valueAt(json, j + 1);
            }
          }
        }
        continue;
      }
      if (c == '"') {
        inString = true;
        if (depth == 1 && isKeyPosition(json, i)) keyStart = i + 1;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        depth--;
      }
    }
    return null;
  }

  private static boolean isKeyPosition(String json, int quote) {
    int k = quote - 1;
    while (k >= 0 && Character.isWhitespace(json.charAt(k))) k--;
    return k >= 0 && (json.charAt(k) == '{' || json.charAt(k) == ',');
  }

  private static String valueAt(String json, int from) {
    int i = from;
    while (i < json.length() && Character.isWhitespace(json.charAt(i))) i++;
    if (i >= json.length()) return null;
    if (json.charAt(i) == '"') {
      int j = i + 1;
      while (j < json.length() && json.charAt(j) != '"') {
        if (json.charAt(j) == '\\') j++;
        j++;
      }
      return j < json.length() ? json.substring(i, j + 1) : null;
    }
    int j = i;
    while (j < json.length() && "-+.eE0123456789".indexOf(json.charAt(j)) >= 0) j++;
    return j > i ? json.substring(i, j) : null;
  }
}
