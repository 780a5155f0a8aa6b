// Reads and writes texts of a record through the installed library's header:
// prints the text read back from a field, the text stored through the record
// image, and the caller's variable that storing cut.
#include <events/events.hpp>

#include <iostream>
#include <string>

int main() {
  events::EventRecord record = events::ClearedRecord();
  events::WriteText(record.Text12, "  consumer");
  std::string text = "HELLO WORLD";
  events::SetText5(text);
  std::cout << events::ReadText(record.Text12) << '|' << events::GetText5() << '|' << text << '\n';
  return 0;
}
