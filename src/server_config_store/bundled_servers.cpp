/*
 * Supplies the server lists that are compiled into the program. They live in one JSON text, which
 * callers can take unparsed or receive as records. All parsing goes through one function that
 * turns a failure into a log line and an empty result, and the per-kind functions each take one
 * list out of that result. No parsed state is kept between calls, so the functions can be called
 * in any order and each caller owns what it receives. The stored-list readers of this namespace
 * use the per-kind functions as their fallback.
 */
#include "logging/logging.hpp"
#include "models/servers.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::server_config_store {

namespace {

// The servers a new installation starts with. The stamps are fixed when the list changes; the
// merge at start-up compares whole records, so any edit here reaches users with the next build.
constexpr std::string_view BUNDLED_SERVERS_JSON = R"json({
  "quoteServers": [
    {
      "name": "Yahoo Finance",
      "url": "https://query1.finance.yahoo.com/v8/finance/chart/{symbol}?interval=1d&range=1d",
      "symbolSearchUrl": "https://finance.yahoo.com/lookup?s={name}",
      "info": "Ticker symbol, with the exchange suffix outside the US (AAPL, SAP.DE, VWCE.DE).",
      "selectorMode": "jsonPath",
      "htmlSelector": null,
      "numberFormat": "en-US",
      "jsonPath": {
        "price": "$.chart.result[0].meta.regularMarketPrice"
      },
      "jsRendered": false,
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "DE-Tradegate",
      "url": "https://www.tradegate.de/orderbuch.php?isin={symbol}",
      "symbolSearchUrl": "https://www.tradegate.de/suche.php?suche={name}",
      "info": "ISIN of the security (DE0007164600); the price is the current bid.",
      "selectorMode": "html",
      "htmlRules": [
        {
          "field": "price",
          "selector": "#bid",
          "regex": "[\\d.,]+"
        }
      ],
      "numberFormat": "de-DE",
      "jsRendered": false,
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "Oanda FX to USD",
      "url": "https://www.oanda.com/currency-converter/en/?from={symbol}&to=USD&amount=1",
      "symbolSearchUrl": "https://www.oanda.com/currency-converter/en/?from={name}&to=USD&amount=1",
      "info": "Three-letter currency code (EUR, CHF); gives the value of one unit in US dollars.",
      "selectorMode": "html",
      "htmlRules": [
        {
          "field": "price",
          "selector": ".cc-rates",
          "regex": "[\\d.,]+"
        }
      ],
      "numberFormat": "en-US",
      "jsRendered": true,
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "Oanda FX to BRL",
      "url": "https://www.oanda.com/currency-converter/en/?from={symbol}&to=BRL&amount=1",
      "symbolSearchUrl": null,
      "info": "Three-letter currency code (USD, EUR); gives the value of one unit in Brazilian reais.",
      "selectorMode": "html",
      "htmlRules": [
        {
          "field": "price",
          "selector": ".cc-rates",
          "regex": "[\\d.,]+"
        }
      ],
      "numberFormat": "en-US",
      "jsRendered": true,
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "Yahoo Currencies",
      "url": "https://query1.finance.yahoo.com/v8/finance/chart/{symbol}=X?interval=1d&range=1d",
      "symbolSearchUrl": "https://finance.yahoo.com/currencies/",
      "info": "Two currency codes joined (EURUSD = US dollars for one euro).",
      "selectorMode": "jsonPath",
      "htmlSelector": null,
      "numberFormat": "en-US",
      "jsonPath": {
        "price": "$.chart.result[0].meta.regularMarketPrice"
      },
      "jsRendered": false,
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "DE-Gettex",
      "url": "https://www.gettex.de/aktie/{symbol}/",
      "symbolSearchUrl": "https://www.gettex.de/suche/?q={name}",
      "info": "ISIN of the security (IE00BK5BQT80); the page is rendered by the JavaScript runtime.",
      "selectorMode": "html",
      "htmlRules": [
        {
          "field": "price",
          "selector": ".last-price .v-tick-flash",
          "regex": "[0-9.,]+"
        }
      ],
      "numberFormat": "en-US",
      "jsRendered": true,
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "DE-Onvista Anleihen",
      "url": "https://www.onvista.de/anleihen/ISIN:{symbol}",
      "symbolSearchUrl": null,
      "info": "ISIN of the bond (DE0001102580); the price is in percent of the face value.",
      "selectorMode": "html",
      "htmlRules": [
        {
          "field": "price",
          "selector": "data[value]",
          "regex": "[\\d.,]+"
        }
      ],
      "numberFormat": "de-DE",
      "jsRendered": false,
      "updated_at": "2026-08-13T6:00:00Z"
    }
  ],
  "importServers": [
    {
      "name": "Yahoo Finance History",
      "info": "Ticker symbol, as for the Yahoo Finance quote server (AAPL, SAP.DE).",
      "symbolSearchUrl": "https://finance.yahoo.com/lookup?s={name}",
      "numberFormat": "en-US",
      "url": "https://query1.finance.yahoo.com/v8/finance/chart/{symbol}?period1={fromEpochSec}&period2={toEpochSec}&interval={interval}",
      "format": "json",
      "interval": "1d",
      "timeField": "chart.result[0].timestamp[]",
      "priceField": "chart.result[0].indicators.quote[0].close[]",
      "openField": "chart.result[0].indicators.quote[0].open[]",
      "lowField": "chart.result[0].indicators.quote[0].low[]",
      "highField": "chart.result[0].indicators.quote[0].high[]",
      "volumeField": "chart.result[0].indicators.quote[0].volume[]",
      "updated_at": "2026-08-05T12:00:00Z"
    },
    {
      "name": "Yahoo Currencies History",
      "info": "Two currency codes joined (EURUSD), as for the Yahoo Currencies quote server.",
      "symbolSearchUrl": "https://finance.yahoo.com/currencies/",
      "numberFormat": "en-US",
      "url": "https://query1.finance.yahoo.com/v8/finance/chart/{symbol}=X?period1={fromEpochSec}&period2={toEpochSec}&interval={interval}",
      "format": "json",
      "interval": "1d",
      "timeField": "chart.result[0].timestamp[]",
      "priceField": "chart.result[0].indicators.quote[0].close[]",
      "openField": "chart.result[0].indicators.quote[0].open[]",
      "lowField": "chart.result[0].indicators.quote[0].low[]",
      "highField": "chart.result[0].indicators.quote[0].high[]",
      "volumeField": "chart.result[0].indicators.quote[0].volume[]",
      "updated_at": "2026-08-13T6:00:00Z"
    },
    {
      "name": "Finanzfluss",
      "info": "ISIN of the security (DE0007164600); daily closing prices.",
      "symbolSearchUrl": "https://www.finanzfluss.de/suche/?q={name}",
      "numberFormat": "en-US",
      "url": "https://www.finanzfluss.de/api/instruments/{symbol}/prices?from={fromYear}-{fromMonth}-{fromDay}&to={toYear}-{toMonth}-{toDay}",
      "format": "json",
      "interval": "1d",
      "timeField": "prices[].date",
      "priceField": "prices[].value",
      "openField": null,
      "lowField": null,
      "highField": null,
      "volumeField": null,
      "updated_at": "2026-08-13T6:00:00Z"
    }
  ],
  "statisticsServers": [
    {
      "name": "Yahoo Finance Statistics",
      "url": "https://finance.yahoo.com/quote/{symbol}/key-statistics/",
      "symbolSearchUrl": "https://finance.yahoo.com/lookup?s={name}",
      "info": "Ticker symbol of a share (AAPL, SAP.DE).",
      "selectorMode": "table",
      "htmlSelector": "table",
      "numberFormat": "en-US",
      "tableRules": [
        { "field": "marketCap", "rowLabel": "Market Cap", "columnIndex": 1 },
        { "field": "trailingPE", "rowLabel": "Trailing P/E", "columnIndex": 1 },
        { "field": "forwardPE", "rowLabel": "Forward P/E", "columnIndex": 1 },
        { "field": "priceToSales", "rowLabel": "Price/Sales", "columnIndex": 1 },
        { "field": "priceToBook", "rowLabel": "Price/Book", "columnIndex": 1 },
        { "field": "beta", "rowLabel": "Beta", "columnIndex": 1 },
        { "field": "dividendYield", "rowLabel": "Forward Annual Dividend Yield", "columnIndex": 1 },
        { "field": "exDividendDate", "rowLabel": "Ex-Dividend Date", "columnIndex": 1 }
      ],
      "jsRendered": false,
      "updated_at": "2026-10-29T00:00:00Z"
    },
    {
      "name": "Yahoo Finance ETF Statistics",
      "url": "https://finance.yahoo.com/quote/{symbol}/",
      "symbolSearchUrl": "https://finance.yahoo.com/lookup/etf?s={name}",
      "info": "Ticker symbol of a fund (SPY, VWCE.DE).",
      "selectorMode": "html",
      "htmlRules": [
        {
          "field": "trailingPE",
          "selector": "[data-testid=\"quote-statistics\"] [title^=\"PE Ratio\"] + .value",
          "regex": "[\\d.,]+"
        },
        {
          "field": "beta",
          "selector": "[data-testid=\"quote-statistics\"] [title^=\"Beta\"] + .value",
          "regex": "[\\d.,]+"
        },
        {
          "field": "dividendYield",
          "selector": "[data-testid=\"quote-statistics\"] [title=\"Yield\"] + .value",
          "regex": "[\\d.,]+[\\s]*%"
        },
        {
          "field": "expenseRatio",
          "selector": "[data-testid=\"quote-statistics\"] [title^=\"Expense Ratio\"] + .value",
          "regex": "[\\d.,]+[\\s]*%"
        }
      ],
      "numberFormat": "en-US",
      "jsRendered": false,
      "updated_at": "2026-10-27T00:00:00Z"
    }
  ]
})json";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and nobody has to copy
// or free it. The text is still JSON source: because the literal is raw, a regex reads "[\\d.,]+"
// here with both backslashes and becomes [\d.,]+ only once a JSON parser has handled it.
std::string_view bundled_servers_document() { return BUNDLED_SERVERS_JSON; }

// Accepts any server-list text, not just the built-in one, and reports a failure only through the
// log. The return type has no room for an error, so a caller cannot tell a document that failed to
// parse from one whose three lists are empty; code that must know the difference has to call the
// parser itself.
models::ServerConfigFile server_config_from_document(std::string_view document) {
    auto parsed = models::parse_server_config_json(document);
    // A failed parse has to leave here, because dereferencing the result further down is only
    // allowed when it holds a value.
    if (!parsed) {
        // Logged under the facade's target rather than this namespace's own LOG_TARGET, so a log
        // filter set to the latter does not show this message.
        logging::error(BUNDLED_LOG_TARGET, "failed to parse bundled servers.json: {}",
                       parsed.error().display());
        // A value-initialised record: all three lists are empty, even if just one entry in one of
        // them was at fault. There is no partial result.
        return {};
    }
    // The explicit move matters: *parsed is an lvalue inside a local, not the local itself, so a
    // plain return would copy all three lists with their strings.
    return std::move(*parsed);
}

// Nothing is cached, so each call parses the full text again and returns an independent object
// that the caller may change freely. Code that needs more than one kind of list should call this
// once and take the members from the result, since calling the three per-kind functions below
// parses the same text three times.
models::ServerConfigFile default_server_config() {
    // Goes through the shared parse function, so a mistake made while editing the literal compiles
    // without complaint and shows up at run time as an Error line and empty lists. After changing
    // the literal, check that it still parses.
    return server_config_from_document(BUNDLED_SERVERS_JSON);
}

// The call yields a temporary, and a member of a temporary is itself a temporary value, so the
// list is moved out and not copied; the other two lists are destroyed with the rest of the object.
// With the literal above the result has 7 records, in document order.
std::vector<models::QuoteServer> default_servers() { return default_server_config().quote_servers; }

// Also serves as the fallback of read_import_servers, which passes this function by name and calls
// it without arguments; adding a parameter would break that call.
std::vector<models::ImportServer> default_import_servers() {
    // Moved out of the temporary as in default_servers. The literal above gives 3 records here,
    // and none if any part of the document fails to parse, including a part that belongs to
    // another kind.
    return default_server_config().import_servers;
}

// Fallback of read_statistics_servers, on the same terms as the two functions above: a fresh
// parse, a list owned by the caller, and an empty list when the document does not read.
std::vector<models::StatisticsServer> default_statistics_servers() {
    return default_server_config().statistics_servers;
}

}  // namespace morrowdesk::server_config_store
