// Uses the gateway with one of the official client libraries, configured as the keys sheet shows,
// and prints what it saw as one JSON object; tests/relay_standin/test_clients.py judges it.
//
//   GATEWAY_CHECK='{"base_url": ..., "key": ..., "models": [...], "limited": ..., "structured": ...,
//                   "unstructured": [...]}' \
//     node check_gateway.mjs openai|anthropic

import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { jsonSchemaOutputFormat } from '@anthropic-ai/sdk/helpers/json-schema';

const library = process.argv[2];
const config = JSON.parse(process.env.GATEWAY_CHECK);
const PROMPT = 'say hello to the gateway';
const WEATHER = {
  type: 'object',
  properties: { city: { type: 'string' } },
  required: ['city'],
};

function failure(error) {
  return {
    class: error?.constructor?.name,
    status: error?.status ?? null,
    retry_after: error?.headers?.get?.('retry-after') ?? null,
    param: error?.param ?? null,
    message: String(error?.message ?? error),
  };
}

async function attempt(run, expectedClass = null) {
  try {
    return { ok: true, value: await run() };
  } catch (error) {
    const seen = failure(error);
    if (expectedClass) seen.is_expected_class = error instanceof expectedClass;
    return { ok: false, error: seen };
  }
}

const ASK = [{ role: 'user', content: 'weather where?' }];

async function structuredWays(client, model) {
  const result = {};
  const chatFormat = { type: 'json_schema', json_schema: { name: 'place', schema: WEATHER, strict: true } };
  result.chat = await attempt(async () => {
    const answer = await client.chat.completions.create({
      model, messages: ASK, max_tokens: 200, response_format: chatFormat });
    return { value: JSON.parse(answer.choices[0].message.content), finish: answer.choices[0].finish_reason };
  });
  result.chat_stream = await attempt(async () => {
    const stream = await client.chat.completions.create({
      model, messages: ASK, max_tokens: 200, stream: true, response_format: chatFormat });
    let text = '';
    let finish = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    return { value: JSON.parse(text), finish };
  });
  const textFormat = { format: { type: 'json_schema', name: 'place', schema: WEATHER, strict: true } };
  result.responses = await attempt(async () => {
    const answer = await client.responses.create({ model, input: 'weather where?', max_output_tokens: 200,
                                                   text: textFormat });
    return { value: JSON.parse(answer.output_text), finish: answer.status };
  });
  result.responses_stream = await attempt(async () => {
    const stream = await client.responses.create({ model, input: 'weather where?', max_output_tokens: 200,
                                                   text: textFormat, stream: true });
    let text = '';
    let finish = null;
    for await (const event of stream) {
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.completed') finish = event.response.status;
    }
    return { value: JSON.parse(text), finish };
  });
  return result;
}

async function checkOpenAI() {
  const client = new OpenAI({ baseURL: config.base_url, apiKey: config.key, maxRetries: 0 });
  const result = { lanes: {} };
  result.models = await attempt(async () => {
    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    return ids;
  });
  for (const model of config.models) {
    const lane = {};
    const messages = [{ role: 'user', content: PROMPT }];
    lane.plain = await attempt(async () => {
      const answer = await client.chat.completions.create({ model, messages, max_tokens: 200 });
      return { text: answer.choices[0].message.content, finish: answer.choices[0].finish_reason,
               usage: answer.usage };
    });
    lane.stream = await attempt(async () => {
      const stream = await client.chat.completions.create({
        model, messages, max_tokens: 200, stream: true, stream_options: { include_usage: true } });
      const pieces = [];
      let finish = null;
      let usage = null;
      for await (const chunk of stream) {
        const choice = chunk.choices[0];
        if (choice?.delta?.content) pieces.push(choice.delta.content);
        if (choice?.finish_reason) finish = choice.finish_reason;
        if (chunk.usage) usage = chunk.usage;
      }
      return { pieces, finish, usage };
    });
    lane.tools = await attempt(async () => {
      const answer = await client.chat.completions.create({
        model, messages: [{ role: 'user', content: 'weather in Oslo?' }], max_tokens: 200,
        tools: [{ type: 'function', function: { name: 'get_weather', parameters: WEATHER } }] });
      const call = answer.choices[0].message.tool_calls[0];
      return { name: call.function.name, arguments: JSON.parse(call.function.arguments),
               finish: answer.choices[0].finish_reason };
    });
    lane.responses = await attempt(async () => {
      const answer = await client.responses.create({ model, input: PROMPT, max_output_tokens: 200 });
      return { text: answer.output_text };
    });
    lane.responses_stream = await attempt(async () => {
      const stream = await client.responses.create({ model, input: PROMPT, max_output_tokens: 200, stream: true });
      const pieces = [];
      let completed = false;
      for await (const event of stream) {
        if (event.type === 'response.output_text.delta') pieces.push(event.delta);
        if (event.type === 'response.completed') completed = true;
      }
      return { pieces, completed };
    });
    result.lanes[model] = lane;
  }
  // Structured output, asked both ways, of the lane that declares it, and of lanes that do not (carried in
  // their protocol's own field, or a 400).
  result.structured = await structuredWays(client, config.structured);
  result.unstructured = {};
  for (const model of config.unstructured ?? []) {
    const seen = await structuredWays(client, model);
    seen.json_object = await attempt(async () => {
      const answer = await client.chat.completions.create({
        model, messages: ASK, max_tokens: 200, response_format: { type: 'json_object' } });
      return { value: JSON.parse(answer.choices[0].message.content), finish: answer.choices[0].finish_reason };
    }, OpenAI.BadRequestError);
    result.unstructured[model] = seen;
  }
  result.previous_response = await attempt(() => client.responses.create({
    model: config.models[0], input: PROMPT, previous_response_id: 'resp_made_up' }), OpenAI.BadRequestError);
  const unauthorised = new OpenAI({ baseURL: config.base_url, apiKey: 'ovk_' + '0'.repeat(48), maxRetries: 0 });
  result.bad_key = await attempt(() => unauthorised.chat.completions.create({
    model: config.models[0], messages: [{ role: 'user', content: PROMPT }] }), OpenAI.AuthenticationError);
  const retrying = new OpenAI({ baseURL: config.base_url, apiKey: config.key, maxRetries: 1 });
  result.rate_limited = await attempt(() => retrying.chat.completions.create({
    model: config.limited, messages: [{ role: 'user', content: PROMPT }], max_tokens: 50 }), OpenAI.RateLimitError);
  return result;
}

async function checkAnthropic() {
  const client = new Anthropic({ baseURL: config.base_url, apiKey: config.key, maxRetries: 0 });
  const result = { lanes: {} };
  result.models = await attempt(async () => {
    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    return ids;
  });
  for (const model of config.models) {
    const lane = {};
    const messages = [{ role: 'user', content: PROMPT }];
    lane.plain = await attempt(async () => {
      const answer = await client.messages.create({ model, messages, max_tokens: 200 });
      return { text: answer.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
               finish: answer.stop_reason, usage: answer.usage };
    });
    lane.stream = await attempt(async () => {
      const stream = client.messages.stream({ model, messages, max_tokens: 200 });
      const pieces = [];
      stream.on('text', (text) => pieces.push(text));
      const final = await stream.finalMessage();
      return { pieces, finish: final.stop_reason, usage: final.usage };
    });
    lane.tools = await attempt(async () => {
      const answer = await client.messages.create({
        model, messages: [{ role: 'user', content: 'weather in Oslo?' }], max_tokens: 200,
        tools: [{ name: 'get_weather', description: 'the weather of a city', input_schema: WEATHER }] });
      const call = answer.content.find((b) => b.type === 'tool_use');
      return { name: call.name, arguments: call.input, finish: answer.stop_reason };
    });
    result.lanes[model] = lane;
  }
  // Structured output asked in output_config.format, of the lane that declares it and of the lanes that do not:
  // parsed by the library, streamed, and as a plain schema; a schema the declaring lane cannot give is a 400.
  result.structured = {};
  for (const model of [config.structured, ...(config.unstructured ?? [])]) {
    const seen = {};
    seen.parse = await attempt(async () => {
      const answer = await client.messages.parse({
        model, messages: ASK, max_tokens: 200, output_config: { format: jsonSchemaOutputFormat(WEATHER) } });
      return { value: answer.parsed_output, finish: answer.stop_reason };
    });
    seen.stream = await attempt(async () => {
      const stream = client.messages.stream({
        model, messages: ASK, max_tokens: 200, output_config: { format: jsonSchemaOutputFormat(WEATHER) } });
      const final = await stream.finalMessage();
      return { value: final.parsed_output, finish: final.stop_reason };
    });
    seen.create = await attempt(async () => {
      const answer = await client.messages.create({
        model, messages: ASK, max_tokens: 200, output_config: { format: { type: 'json_schema', schema: WEATHER } } });
      return { value: JSON.parse(answer.content.find((b) => b.type === 'text').text), finish: answer.stop_reason };
    });
    seen.array = await attempt(async () => {
      const answer = await client.messages.create({
        model, messages: ASK, max_tokens: 200,
        output_config: { format: { type: 'json_schema', schema: { type: 'array', items: { type: 'string' } } } } });
      return { finish: answer.stop_reason };
    }, Anthropic.BadRequestError);
    result.structured[model] = seen;
  }
  const unauthorised = new Anthropic({ baseURL: config.base_url, apiKey: 'ovk_' + '0'.repeat(48), maxRetries: 0 });
  result.bad_key = await attempt(() => unauthorised.messages.create({
    model: config.models[0], messages: [{ role: 'user', content: PROMPT }], max_tokens: 50 }),
  Anthropic.AuthenticationError);
  const retrying = new Anthropic({ baseURL: config.base_url, apiKey: config.key, maxRetries: 1 });
  result.rate_limited = await attempt(() => retrying.messages.create({
    model: config.limited, messages: [{ role: 'user', content: PROMPT }], max_tokens: 50 }),
  Anthropic.RateLimitError);
  return result;
}

const checks = { openai: checkOpenAI, anthropic: checkAnthropic };
if (!checks[library]) {
  console.error('usage: node check_gateway.mjs openai|anthropic');
  process.exit(2);
}
console.log(JSON.stringify(await checks[library]()));
