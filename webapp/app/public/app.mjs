window.vlReceive = () => {};
